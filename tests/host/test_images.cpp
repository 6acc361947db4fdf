// SPDX-License-Identifier: MIT
// The helpers behind the tests' images: outside tools only, so that what they report about our
// writes is not our own reading.
#include "tests/host/test_images.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace images {
namespace {

// Builds FAT, exFAT and NTFS images by running shell tools through Run, wraps them in partition
// tables or loop devices, and reads serials and bytes back for comparison. The Make functions and
// PutInDisk write into a ScratchFolder and return the path, so an image lasts no longer than its
// folder. Steps that must work go through Require, which throws, while loop device steps give an
// empty string when the machine cannot offer one. Devices are attached with AttachLoop's command
// and let go through DetachLoopDevice.
std::string Hex(uint32_t value) {
  char text[9];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Single quotes keep spaces and dollar signs literal in the shell; the text must hold no single
// quote itself, which would end the quoting.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The -1 that Run gives when no exit code exists counts as failure too.
void Require(const CommandResult& result, const std::string& what) {
  if (result.ExitCode != 0) throw std::runtime_error(what + " failed: " + result.Output);
}

// losetup -f takes the first free device, and when another losetup configures that one first it
// waits 200 ms with the device still open before it tries the next: another test's volser sees
// its device open in another program meanwhile. One attach at a time, machine-wide, for every
// test of ours.
std::string AttachLoop(const std::string& options, const std::string& image) {
  // flock holds the lock only while losetup runs. --show prints the device name, which callers
  // take from the first line of output.
  return "flock /tmp/volser-tests-losetup.lock losetup " + options + " -f --show " + Quoted(image);
}

}  // namespace

ScratchFolder::ScratchFolder() {
  std::string pattern = "/tmp/volser-test-XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
  Root = pattern;
}

ScratchFolder::~ScratchFolder() { Run("rm -rf " + Quoted(Root)); }

std::string ScratchFolder::Path(const std::string& name) const { return Root + "/" + name; }

// The exec at the front redirects standard error for the whole line, so every command of a
// pipeline is captured. The exit code of a pipeline is its last command's.
CommandResult Run(const std::string& commandLine) {
  CommandResult result{-1, ""};
  // mkfs.fat, blkid, losetup and their like live in /usr/sbin, which a normal user's PATH lacks.
  FILE* pipe = popen(("PATH=\"$PATH:/usr/sbin:/sbin\"; exec 2>&1; " + commandLine).c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.Output.append(buffer, got);
  // The output is read to its end before this wait; a command facing a full pipe would otherwise
  // never finish.
  const int status = pclose(pipe);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string MakeVolume(const ScratchFolder& folder, const std::string& name, int fatBits, uint32_t serial,
                       unsigned kibibytes, const std::string& extraOptions) {
  const std::string path = folder.Path(name);
  // -C makes the file itself, sized by the trailing KiB count, and refuses a name that exists. The
  // serial is padded to eight digits: 0x1F goes in as 0000001F.
  const std::string command = "mkfs.fat -C -F " + std::to_string(fatBits) + " -i " + Hex(serial) + " " + extraOptions +
                              " " + Quoted(path) + " " + std::to_string(kibibytes);
  Require(Run(command), command);
  return path;
}

std::string PutInDisk(const ScratchFolder& folder, const std::string& name, const std::string& table,
                      const std::string& volume, const std::string& mbrType) {
  const std::string path = folder.Path(name);
  struct stat status;
  if (stat(volume.c_str(), &status) != 0) throw std::runtime_error("no volume image " + volume);
  const uint64_t volumeSectors = static_cast<uint64_t>(status.st_size) / 512;
  // A 16 MiB volume gives a 4 + 16 + 1 = 21 MiB image. The last MiB leaves room for the backup
  // table that GPT keeps at the end of a disk.
  Require(
      Run("truncate -s " + std::to_string(PartitionOffset + volumeSectors * 512 + 1024 * 1024) + " " + Quoted(path)),
      "truncate");
  // Partition 1 (1 MiB, zeros) comes first, so that finding the volume takes a search.
  const std::string layout =
      "label: " + table + "\nstart=2048, size=2048\nstart=" + std::to_string(PartitionOffset / 512) +
      ", size=" + std::to_string(volumeSectors) +
      (table == "gpt" ? ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : ", type=" + mbrType) + "\n";
  // Partition 1 covers sectors 2048 to 4095 and partition 2 starts at 4 MiB / 512 = 8192, so they
  // cannot overlap.
  Require(Run("printf '" + layout + "' | sfdisk -q " + Quoted(path)), "sfdisk");
  // seek counts 1 MiB blocks, here 4, so PartitionOffset must stay a whole number of MiB. Without
  // notrunc, dd would cut off the space after the volume, and a GPT backup with it.
  Require(Run("dd if=" + Quoted(volume) + " of=" + Quoted(path) +
              " bs=1M seek=" + std::to_string(PartitionOffset / (1024 * 1024)) + " conv=notrunc status=none"),
          "dd");
  return path;
}

std::string MakePartitionedDisk(const ScratchFolder& folder, const std::string& name, const std::string& table,
                                int fatBits, uint32_t serial) {
  // FAT32 needs at least 65525 clusters: 40 MiB has 81920 sectors, enough at one sector per
  // cluster, while 16 MiB has only 32768.
  const unsigned volumeKibibytes = fatBits == 32 ? 40 * 1024 : 16 * 1024;
  const std::string volume = MakeVolume(folder, name + ".volume", fatBits, serial, volumeKibibytes);
  // The type "c" matters only for an MBR table; for "gpt" PutInDisk writes a fixed type GUID
  // instead.
  const std::string path = PutInDisk(folder, name, table, volume, "c");
  Run("rm -f " + Quoted(volume));
  return path;
}

std::string MakeExfatVolume(const ScratchFolder& folder, const std::string& name, unsigned kibibytes,
                            unsigned sectorSize) {
  const std::string path = folder.Path(name);
  Require(Run("truncate -s " + std::to_string(kibibytes) + "K " + Quoted(path)), "truncate");
  if (sectorSize == 512) {
    Require(Run("mkfs.exfat " + Quoted(path)), "mkfs.exfat");
    return path;
  }
  // mkfs.exfat takes the sector size from the device.
  if (geteuid() != 0) return "";
  const CommandResult loop = Run(AttachLoop("-b " + std::to_string(sectorSize), path));
  if (loop.ExitCode != 0) return "";
  const std::string device = loop.Output.substr(0, loop.Output.find('\n'));
  std::ifstream readOnly("/sys/block/" + device.substr(device.rfind('/') + 1) + "/ro");
  // A flag that cannot be read gives end-of-file, not '0', and is treated like a read-only device.
  if (readOnly.get() != '0') {
    DetachLoopDevice(device);
    return "";
  }
  const CommandResult made = Run("mkfs.exfat " + device);
  // Detaching comes before Require, whose exception would otherwise leave the device attached.
  DetachLoopDevice(device);
  Require(made, "mkfs.exfat on " + device);
  return path;
}

LoopDevice::LoopDevice(const std::string& image, const std::string& options) {
  const CommandResult result = Run(AttachLoop(options, image));
  // On failure Path stays empty, which Problem reports and the destructor takes as nothing to
  // detach.
  if (result.ExitCode == 0) Path = result.Output.substr(0, result.Output.find('\n'));
}

std::string LoopDevice::Problem() const {
  if (Path.empty()) return "this kernel gives no loop device";
  std::ifstream flag("/sys/block/" + Path.substr(Path.rfind('/') + 1) + "/ro");
  int readOnly = 1;
  if (!(flag >> readOnly) || readOnly != 0) return Path + " is attached read-only on this machine";
  return "";
}

LoopDevice::~LoopDevice() {
  if (!Path.empty()) DetachLoopDevice(Path);
}

std::string LoopPartition(const ScratchFolder& folder, const std::string& device, unsigned number) {
  // For /dev/loop3 and number 2 this gives loop3 and p2, and the sysfs entry
  // /sys/block/loop3/loop3p2.
  const std::string name = device.substr(device.rfind('/') + 1), suffix = "p" + std::to_string(number);
  const std::string sysfs = "/sys/block/" + name + "/" + name + suffix;
  if (access(sysfs.c_str(), F_OK) != 0) Run("partx -a " + device);
  // The entry is looked up again because partx's own result is not used; only the partition's
  // presence counts.
  if (access(sysfs.c_str(), F_OK) != 0) return "";
  if (access((device + suffix).c_str(), F_OK) == 0) return device + suffix;
  const std::string node = folder.Path(name + suffix);
  // The dev file holds major:minor, such as 259:5; tr makes it the two arguments mknod expects.
  if (Run("mknod " + Quoted(node) + " b $(tr : ' ' <" + sysfs + "/dev)").ExitCode != 0) return "";
  return node;
}

void DetachLoopDevice(const std::string& device) {
  Run("losetup -d " + device);
  const std::string attached = "/sys/block/" + device.substr(device.rfind('/') + 1) + "/loop";
  // Looks every 10 ms for the entry to go, for about 2 seconds at most, then returns either way.
  for (int waited = 0; waited < 2000 && access(attached.c_str(), F_OK) == 0; waited += 10) usleep(10 * 1000);
}

std::string MakeNtfsVolume(const ScratchFolder& folder, const std::string& name, unsigned kibibytes,
                           uint64_t startSector) {
  const std::string path = folder.Path(name);
  Require(Run("truncate -s " + std::to_string(kibibytes) + "K " + Quoted(path)), "truncate");
  Require(Run("mkntfs -F -Q -q -p " + std::to_string(startSector) + " -H 255 -S 63 " + Quoted(path)), "mkntfs");
  return path;
}

// Whole images of tens of MiB are read and compared often; byte-at-a-time streams would make
// the sanitizer build crawl.
std::vector<uint8_t> ReadFile(const std::string& path) {
  // Opening at the end makes tellg the file's size, so one read can fetch everything.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(file.tellg()));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Keeps only the bytes really read, should the read come up short.
  bytes.resize(static_cast<size_t>(file.gcount()));
  return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<size_t> Differences(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  std::vector<size_t> offsets;
  const size_t common = std::min(before.size(), after.size());
  constexpr size_t Block = 4096;
  for (size_t start = 0; start < common; start += Block) {
    const size_t length = std::min(Block, common - start);
    // Equal blocks are skipped whole; only a differing block is walked byte by byte, so the
    // offsets come out in ascending order.
    if (memcmp(before.data() + start, after.data() + start, length) == 0) continue;
    for (size_t index = start; index < start + length; ++index)
      if (before[index] != after[index]) offsets.push_back(index);
  }
  // Lengths of 100 and 120 with equal beginnings give the single offset 100, not twenty.
  if (before.size() != after.size()) offsets.push_back(common);
  return offsets;
}

std::string SerialByMinfo(const std::string& path, uint64_t offset) {
  const CommandResult result =
      Run("MTOOLS_SKIP_CHECK=1 minfo -i " + Quoted(path + (offset ? "@@" + std::to_string(offset) : "")) + " ::");
  const size_t at = result.Output.find("serial number: ");
  // Returning the tool's message in place of a serial lets a failed comparison show what went
  // wrong.
  if (at == std::string::npos) return "minfo: " + result.Output;
  // The label is 15 characters long and the serial after it 8 digits.
  return result.Output.substr(at + 15, 8);
}

// -p probes the image itself rather than blkid's cache. blkid writes a FAT serial with a dash, as
// in 12AB-34CD, where minfo's has none.
std::string SerialByBlkid(const std::string& path, uint64_t offset) {
  CommandResult result = Run("blkid -p -s UUID -o value -O " + std::to_string(offset) + " " + Quoted(path));
  while (!result.Output.empty() && result.Output.back() == '\n') result.Output.pop_back();
  return result.Output;
}

CommandResult CheckWith(const std::string& tool, const std::string& path, uint64_t offset, uint64_t length) {
  // At offset 0 the tool runs on the file itself and length plays no part.
  if (offset == 0) return Run(tool + " " + Quoted(path));
  const std::string copy = path + ".check";
  // Offset and length are turned into whole MiB, dropping any remainder: 41943040 becomes
  // count=40. Without a length the copy runs to the end of the image.
  Run("dd if=" + Quoted(path) + " of=" + Quoted(copy) + " bs=1M skip=" + std::to_string(offset / (1024 * 1024)) +
      (length != 0 ? " count=" + std::to_string(length / (1024 * 1024)) : std::string()) + " status=none");
  CommandResult result = Run(tool + " " + Quoted(copy));
  Run("rm -f " + Quoted(copy));
  return result;
}

CommandResult CheckByFsck(const std::string& path, uint64_t offset) { return CheckWith("fsck.fat -n", path, offset); }

}  // namespace images
