// SPDX-License-Identifier: MIT
// Real FAT images for the tests, made by mkfs.fat in a scratch folder, and the outside tools
// (mtools, blkid, fsck.fat) that check them afterwards.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace images {

// A scratch folder that is removed with everything in it when the object goes.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string Path(const std::string& name) const;

 private:
  std::string Root;
};

struct CommandResult {
  int ExitCode;
  std::string Output;  // standard output and standard error together
};
// Run a shell command line and collect what it printed.
CommandResult Run(const std::string& commandLine);

// A bare FAT volume of the given FAT size (12, 16 or 32) and serial; extra options go to mkfs.fat.
std::string MakeVolume(const ScratchFolder& folder, const std::string& name, int fatBits, uint32_t serial,
                       unsigned kibibytes, const std::string& extraOptions = "");
// A whole-disk image with an "mbr" or "gpt" table whose partition 2 holds a FAT volume; partition
// 1 holds something that is not FAT.
std::string MakePartitionedDisk(const ScratchFolder& folder, const std::string& name, const std::string& table,
                                int fatBits, uint32_t serial);
// Where MakePartitionedDisk and PutInDisk put the volume's partition.
constexpr uint64_t PartitionOffset = 4 * 1024 * 1024;
// A whole-disk image with an "mbr" or "gpt" table whose partition 2 holds a copy of the volume
// image's bytes (partition 1 holds zeros); the MBR type byte in hexadecimal, as sfdisk takes it.
std::string PutInDisk(const ScratchFolder& folder, const std::string& name, const std::string& table,
                      const std::string& volume, const std::string& mbrType);
// An exFAT volume made by mkfs.exfat, with 512-byte sectors or, through a loop device of that
// sector size, 4096; empty when it cannot be made (4096-byte sectors need root).
std::string MakeExfatVolume(const ScratchFolder& folder, const std::string& name, unsigned kibibytes,
                            unsigned sectorSize);
// An NTFS volume made by mkntfs -F -Q, told it starts at this sector of its disk.
std::string MakeNtfsVolume(const ScratchFolder& folder, const std::string& name, unsigned kibibytes,
                           uint64_t startSector);

// A loop device over an image (losetup -f, with these options), detached when it goes; empty
// Path when none could be had.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image, const std::string& options = "");
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  // Why the device cannot serve a test: none was attached, or the kernel attached it read-only
  // (/sys/block/loopN/ro), as some machines do; empty when it can.
  std::string Problem() const;
  std::string Path;
};
// The device node of partition number of a loop device attached with -P; empty when there is
// none. Without udev there may be no node (one is made in the folder), and a kernel that did
// not read the table itself needs partx to add the partition.
std::string LoopPartition(const ScratchFolder& folder, const std::string& device, unsigned number);
// Detach a loop device and wait until the kernel has: one that another program has open, as a
// volser run checking for users does, is let go only at its last close.
void DetachLoopDevice(const std::string& device);

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
// The offsets at which two images differ; a length difference counts as a difference at the end.
std::vector<size_t> Differences(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after);

// The serial as mtools and blkid report it, read at a byte offset into the image.
std::string SerialByMinfo(const std::string& path, uint64_t offset = 0);
std::string SerialByBlkid(const std::string& path, uint64_t offset = 0);
// fsck.fat -n on the volume (copied out first when it lies inside a partitioned disk).
CommandResult CheckByFsck(const std::string& path, uint64_t offset = 0);
// Another tool's command line run on the volume, copied out the same way ("fsck.exfat -n"); the
// copy ends where the volume does when its length is given.
CommandResult CheckWith(const std::string& tool, const std::string& path, uint64_t offset = 0, uint64_t length = 0);

}  // namespace images
