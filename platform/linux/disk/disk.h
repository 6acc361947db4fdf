// SPDX-License-Identifier: MIT
// The Linux disk half: images, partitioned disk images and block devices mounted as drive
// letters, served to the media-ID requests under the guards that keep a change whole. What the
// file systems are and how a change is made is the volumes library's; this half opens, locks
// and checks the medium, and gives the library a Disk over the system calls.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/back_end.h"
#include "volumes/volumes.h"

// A failure from the step and the errno of the call that just failed.
DiskError FailedStep(const std::string& step, ErrorKind kind = ErrorKind::InputOutput);
// Whether an errno says the file or device may not be written: the one rule for opens and writes.
bool IsReadOnlyError(int error);

// The library's Disk over one open descriptor, every call through Sys. Reads and writes are
// whole: a read returns less only where the system says the file or device ends (a read that
// returns nothing more), and one that returns part and then more fails (EIO); a write goes on
// after short writes, and one that writes nothing fails with no errno. Interruptions are retried
// a bounded number of times, and not once a break is noted before a change. The size and sector
// size are 0 until Examine has asked for them.
class DescriptorDisk final : public Disk {
 public:
  explicit DescriptorDisk(int descriptor) : Descriptor(descriptor) {}
  // The size and logical sector size of the image or device, for finding its volume.
  DiskResult Examine();
  int64_t Read(uint64_t offset, void* buffer, size_t count) override;
  bool Write(uint64_t offset, const void* buffer, size_t count) override;
  bool Flush() override;
  int64_t ReadFromMedium(uint64_t offset, void* buffer, size_t count) override;
  uint64_t Bytes() const override { return DiskBytes; }
  unsigned SectorSize() const override { return LogicalSectorSize; }
  DiskFailure LastFailure() const override { return Failure; }

 private:
  int64_t Failed();
  int Descriptor;
  // The pages read from the device since the last write: they hold what the medium holds.
  std::vector<uint64_t> PagesFromMedium;
  uint64_t DiskBytes = 0;
  unsigned LogicalSectorSize = 0;
  DiskFailure Failure;
};

// Find the volume on an open image or device: the whole of it, or a partition (1-based; 0 takes
// the first that holds a volume) when it holds a partition table.
DiskResult LocateVolume(int descriptor, unsigned partition, VolumeLocation& location);

// Refuse an image that another program has open with locks of its own, or that backs a loop
// device; refuse a block device that is mounted, held, or shares its image with another loop.
DiskResult CheckNotInUse(int descriptor, const struct stat& status);
// The /dev node of the whole disk a partition lies on; empty for a whole disk or where none is.
std::string WholeDiskNodeOf(dev_t partition);
// The pid that holds a lock on the file, from the kernel's table of locks; 0 when none says.
long LockHolderOf(const struct stat& status);

// Mount an image, partitioned image or block device as a drive letter (A to Z), finding its
// volume now; the reason it cannot be served otherwise. A drive with no medium is mounted.
std::string MapDrive(char letter, const std::string& path, unsigned partition);
// The drive that drive number 0 reads; false for a letter that is not mapped.
bool SetDefaultDrive(char letter);
// Forget every mapping and every change noted, so each test starts from a new machine.
void UnmapAllDrives();
// Why the last request that failed did so, as "C: reason"; empty when none failed.
std::string LastDiskFailure();

// Set from the first write of a change (what DeviceChangeBegun answers): from then on the change
// is finished and reported as it came out.
extern volatile sig_atomic_t ChangeBegun;
// From the first write of a change, every signal whose default ends or stops the program waits:
// the change is finished and its answer shown first.
void HoldEndingSignals();
// At the end of the run, once the answer is out and the terminal put back: a held signal that
// ends the program now ends it as its default does; a held stop is dropped.
void DeliverHeldSignals();
