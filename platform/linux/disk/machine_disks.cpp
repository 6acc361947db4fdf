// SPDX-License-Identifier: MIT
// The machine's own disks as drive letters, when no --drive is given: the block devices in the
// kernel's order (or those the caller names), each kind as sysfs tells it, their volumes as the
// volumes library finds them, lettered by the drive service's rule and mounted as --drive
// mounts a device. Each volume is mounted by its own node where there is one, so that a change
// of it takes that partition alone, not its whole disk, for the change.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "drives/lettering.h"
#include "platform/linux/disk/disk.h"
#include "platform/linux/disk/kernel_files.h"
#include "platform/linux/system_calls.h"

namespace {

// The major number of the PC floppy drives (/dev/fd0, /dev/fd1).
constexpr unsigned FloppyMajor = 2;

struct FoundDisk {
  std::string Path;
  dev_t Number;
  MachineDisk Disk;
};

// The paths VOLSER_DISKS names, colon-separated, in its order; empty names are none.
std::vector<std::string> NamedDiskPaths(const std::string& list) {
  std::vector<std::string> paths;
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find(':', start), list.size());
    if (end > start) paths.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

// The volumes of the disk open at the descriptor: each usable slot of its partition table, or
// the whole disk where it has none; each recognised or not.
std::vector<DiskVolume> VolumesOf(int descriptor) {
  DescriptorDisk disk(descriptor);
  PartitionTable table;
  VolumeLocation location;
  if (disk.Examine() || ReadPartitionTable(disk, table)) return {};
  if (table.Kind == PartitionTable::None) return {{0, !LocateVolume(disk, 0, location)}};
  std::vector<DiskVolume> volumes;
  for (const Partition& partition : table.Partitions)
    if (partition.Unusable.empty()) volumes.push_back({partition.Slot, !LocateVolume(disk, partition.Slot, location)});
  return volumes;
}

// The disks that could be looked at, and the first that could not be opened for want of
// permission ("/dev/sda: Permission denied"), else empty.
struct LookedAt {
  std::vector<FoundDisk> Disks;
  std::string Denied;
};

LookedAt LookAtDisks(const std::vector<std::string>& paths) {
  LookedAt looked;
  for (const std::string& path : paths) {
    const int descriptor = Sys.Open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
      if ((errno == EACCES || errno == EPERM) && looked.Denied.empty()) looked.Denied = path + ": " + strerror(errno);
      continue;
    }
    struct stat status;
    if (Sys.Status(descriptor, &status) == 0 && S_ISBLK(status.st_mode)) {
      FoundDisk found{path, status.st_rdev, {KindOf(status.st_rdev), {}}};
      // A floppy drive is lettered whatever it holds: reading it now would only make it seek.
      if (found.Disk.Kind != DiskKind::Floppy) found.Disk.Volumes = VolumesOf(descriptor);
      looked.Disks.push_back(found);
    }
    Sys.Close(descriptor);
  }
  return looked;
}

// The /dev node of the disk's partition in this table slot, as sysfs numbers it; empty where
// there is none to open.
std::string PartitionNode(dev_t disk, unsigned slot) {
  const std::string folder = BlockDeviceLink(disk);
  for (const std::string& entry : Entries(folder)) {
    if (FirstLine(folder + "/" + entry + "/partition") != std::to_string(slot)) continue;
    const std::string node = "/dev/" + entry;
    struct stat status;
    if (stat(node.c_str(), &status) == 0 && S_ISBLK(status.st_mode) &&
        status.st_rdev == NumberIn(folder + "/" + entry + "/dev"))
      return node;
  }
  return "";
}

}  // namespace

std::vector<std::string> KernelDiskPaths() {
  std::vector<std::string> paths;
  EachLine("/proc/partitions", [&](const char* line) {
    unsigned numberMajor, numberMinor;
    unsigned long long blocks;
    char name[64];
    if (sscanf(line, "%u %u %llu %63s", &numberMajor, &numberMinor, &blocks, name) != 4) return false;
    // A partition is one of its disk's volumes, not a disk of its own.
    if (!FirstLine(BlockDeviceLink(makedev(numberMajor, numberMinor)) + "/partition").empty()) return false;
    paths.push_back(std::string("/dev/") + name);
    return false;
  });
  // A floppy drive with no disk in it may be missing from the list; the drives come first.
  for (const std::string name : {"fd1", "fd0"}) {
    const std::string path = "/dev/" + name;
    if (NumberIn("/sys/block/" + name + "/dev") != 0 && std::find(paths.begin(), paths.end(), path) == paths.end())
      paths.insert(paths.begin(), path);
  }
  return paths;
}

DiskKind KindOf(dev_t number) {
  const std::string folder = BlockDeviceLink(number);
  if (major(number) == FloppyMajor) return DiskKind::Floppy;
  if (!FirstLine(folder + "/loop/backing_file").empty()) return DiskKind::Loop;
  if (FirstLine(folder + "/removable") == "1") return DiskKind::Removable;
  return DiskKind::Fixed;
}

std::string DisksLeftOut;

std::string LetterMachineDisks(const char* disks) {
  const LookedAt looked = LookAtDisks(disks != nullptr ? NamedDiskPaths(disks) : KernelDiskPaths());
  std::vector<MachineDisk> machine;
  for (const FoundDisk& found : looked.Disks) machine.push_back(found.Disk);
  const std::vector<LetteredVolume> letters = LetterMachineVolumes(machine);
  for (const LetteredVolume& lettered : letters) {
    const FoundDisk& found = looked.Disks[lettered.DiskIndex];
    const std::string node = lettered.Slot != 0 ? PartitionNode(found.Number, lettered.Slot) : "";
    // A drive that cannot be served now stays lettered: its requests say why, as DOS's do.
    if (!node.empty()) {
      MapDrive(lettered.Letter, node, 0);
    } else {
      MapDrive(lettered.Letter, found.Path, lettered.Slot);
    }
  }
  if (!letters.empty()) {
    if (!looked.Denied.empty())
      DisksLeftOut = "the machine's disks this user cannot open are left out (" + looked.Denied + "): run sudo volser";
    return "";
  }
  if (!looked.Denied.empty())
    return "no drive mounted: this user cannot open the machine's disks (" + looked.Denied +
           "): run sudo volser, or give --drive LETTER=PATH (see volser --help)";
  return "no drive mounted: the machine has no FAT, exFAT or NTFS volume; give --drive LETTER=PATH (see volser "
         "--help)";
}
