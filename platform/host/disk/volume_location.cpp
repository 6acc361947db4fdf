// SPDX-License-Identifier: MIT
// Finding the volume a drive letter stands for, once per run, and the transfers every request
// makes: whole sectors or whole fields, never a partial one taken for complete.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/host/disk/disk.h"
#include "platform/host/disk/system_calls.h"

std::string DiskError::Text() const { return Error == 0 ? Step : Step + ": " + strerror(Error); }

DiskError FailedStep(const std::string& step) { return DiskError{step, errno}; }

namespace {

// A call interrupted this many times in a row is not going to finish: a signal storm, or a
// tracer that interrupts every call, must not keep the program spinning.
constexpr int MostInterruptions = 100;

// Whether an interrupted call may be tried again: not once a break has been asked for before
// the change began (the break is then acted on), nor without end.
bool RetryAfterInterruption(int& interruptions) {
  if (DeviceBreakPending() && !ChangeBegun) return false;
  return ++interruptions < MostInterruptions;
}

}  // namespace

ssize_t ReadFully(int descriptor, void* buffer, size_t count, off_t offset) {
  size_t done = 0;
  int interruptions = 0;
  bool cutShort = false;
  while (done < count) {
    const ssize_t got = Sys.ReadAt(descriptor, static_cast<uint8_t*>(buffer) + done, count - done, offset + done);
    if (got < 0 && errno == EINTR && RetryAfterInterruption(interruptions)) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    // Files and devices return less than asked only at their end. Anything that reads on after
    // a short read took the bytes from somewhere else than the buffer says: the read failed.
    if (cutShort) {
      errno = EIO;
      return -1;
    }
    interruptions = 0;
    done += got;
    cutShort = done < count;
  }
  return done;
}

bool WriteFully(int descriptor, const void* buffer, size_t count, off_t offset) {
  size_t done = 0;
  int interruptions = 0;
  while (done < count) {
    const ssize_t put =
        Sys.WriteAt(descriptor, static_cast<const uint8_t*>(buffer) + done, count - done, offset + done);
    if (put < 0 && errno == EINTR && RetryAfterInterruption(interruptions)) continue;
    if (put < 0) return false;
    if (put == 0) {
      errno = 0;  // nothing written and no error said: a short write, whatever errno held before
      return false;
    }
    interruptions = 0;
    done += put;
  }
  return true;
}

// A new file system is one entry here and one file of its own.
const FileSystem* const FileSystems[] = {&FatFileSystem, &ExfatFileSystem, &NtfsFileSystem, nullptr};

// The first 512 bytes tell the file system and the sector size; the rest of a larger sector is
// read only then, so a request on an ordinary volume reads one 512-byte sector.
DiskResult ReadBootSectorAt(int descriptor, uint64_t offset, VolumeLocation& location, const uint8_t* alreadyRead) {
  if (alreadyRead != nullptr) memcpy(location.Sector, alreadyRead, 512);
  const ssize_t got = alreadyRead != nullptr ? 512 : ReadFully(descriptor, location.Sector, 512, offset);
  if (got < 0) return FailedStep("cannot read the boot sector");
  const FileSystem* const* system = FileSystems;
  if (got == 512)
    while (*system != nullptr && !(*system)->Parse(location.Sector, location.Boot)) ++system;
  if (got != 512 || *system == nullptr) return DiskError{"no FAT, exFAT or NTFS boot sector"};
  const unsigned rest = location.Boot.BytesPerSector - 512;
  if (rest != 0) {
    const ssize_t more = ReadFully(descriptor, location.Sector + 512, rest, offset + 512);
    if (more < 0) return FailedStep("cannot read the boot sector");
    // A sector larger than what could be read means the volume is cut short.
    if (more != static_cast<ssize_t>(rest)) return DiskError{"the boot sector is cut short"};
  }
  location.Offset = offset;
  return std::nullopt;
}

DiskResult ReadSectors(int descriptor, const VolumeLocation& location, uint64_t first, unsigned count,
                       std::vector<uint8_t>& bytes, const std::string& what) {
  const unsigned size = location.Boot.BytesPerSector;
  bytes.assign(size_t{count} * size, 0);
  const ssize_t got = ReadFully(descriptor, bytes.data(), bytes.size(), location.Offset + first * size);
  if (got < 0) return FailedStep("cannot read " + what);
  // Past the end of the image or device: the step says so, with no errno.
  if (got != static_cast<ssize_t>(bytes.size())) return DiskError{what + " lies past the end"};
  return std::nullopt;
}

namespace {

// What ReadBootSectorAt says of a sector that is no boot sector of ours.
const char NoBootSector[] = "no FAT, exFAT or NTFS boot sector";

// The boot sector at the offset, and whatever else its file system needs to be taken: an
// image that fails here holds no volume of ours.
DiskResult VolumeAt(int descriptor, uint64_t offset, uint64_t diskBytes, VolumeLocation& location,
                    const uint8_t* alreadyRead = nullptr) {
  if (DiskResult failed = ReadBootSectorAt(descriptor, offset, location, alreadyRead)) return failed;
  const FileSystem& system = *location.Boot.System;
  if (system.Check == nullptr) return std::nullopt;
  return system.Check(descriptor, location, diskBytes > offset ? diskBytes - offset : 0);
}

// The volume's length as its boot sector records it; FAT keeps it in one of its BPB's counts.
uint64_t VolumeBytes(const VolumeLocation& location) {
  const BootSector& boot = location.Boot;
  uint64_t sectors = boot.VolumeSectors;
  if (sectors == 0 && boot.System == &FatFileSystem) {
    const uint8_t* sector = location.Sector;
    sectors = Little16(sector + 19) != 0 ? Little16(sector + 19) : Little32(sector + 32);
  }
  return sectors * boot.BytesPerSector;
}

// A partition holds a volume of ours only where it lies on the disk and the volume inside it,
// in sectors no smaller than the disk's: the kernel's file systems mount no other (a larger
// sector is theirs to choose, a smaller one they refuse).
DiskResult VolumeInPartition(int descriptor, const PartitionTable& table, const Partition& partition,
                             uint64_t diskBytes, VolumeLocation& location) {
  if (!partition.Unusable.empty()) return DiskError{partition.Unusable};
  if (partition.FirstSector >> 48 != 0 || partition.Sectors >> 48 != 0)
    return DiskError{"it lies past the end of the disk"};
  const uint64_t start = partition.FirstSector * table.SectorSize, bytes = partition.Sectors * table.SectorSize;
  if (diskBytes != 0 && (start >= diskBytes || bytes > diskBytes - start))
    return DiskError{"it lies past the end of the disk"};
  if (DiskResult failed = ReadBootSectorAt(descriptor, start, location)) return failed;
  const unsigned volumeSectorSize = location.Boot.BytesPerSector;
  if (volumeSectorSize % table.SectorSize != 0)
    return DiskError{"its volume's sectors are " + std::to_string(volumeSectorSize) +
                     " bytes, smaller than the disk's " + std::to_string(table.SectorSize)};
  if (VolumeBytes(location) > bytes) return DiskError{"its volume is longer than the partition"};
  const FileSystem& system = *location.Boot.System;
  return system.Check == nullptr ? std::nullopt : system.Check(descriptor, location, bytes);
}

// What a disk's table held, for a refusal that lets the user see why nothing was taken.
std::string Described(const PartitionTable& table) {
  std::string text = table.Kind == PartitionTable::Gpt ? "GPT disk" : "MBR disk";
  if (table.Partitions.empty()) return text + " with no partitions";
  for (size_t index = 0; index < table.Partitions.size(); ++index) {
    const Partition& partition = table.Partitions[index];
    text += (index == 0 ? ", " : "; ") + std::string("partition ") + std::to_string(partition.Slot) + " type " +
            partition.Type;
  }
  return text;
}

// An I/O failure is the answer; a partition that merely holds something else is not.
bool IsInputOutputFailure(const DiskResult& result) { return result && result->Error != 0; }

}  // namespace

DiskResult LocateVolume(int descriptor, unsigned partition, VolumeLocation& location) {
  struct stat status;
  if (Sys.Status(descriptor, &status) != 0) return FailedStep("cannot examine it");
  uint64_t diskBytes = S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
  // A device's table counts in its logical sectors, as the kernel's scanner reads it.
  unsigned sectorSize = 0;
  if (S_ISBLK(status.st_mode)) {
    if (Sys.DeviceBytes(descriptor, &diskBytes) != 0) diskBytes = 0;
    int logical = 0;
    if (Sys.SectorSize(descriptor, &logical) == 0 && logical >= 512) sectorSize = static_cast<unsigned>(logical);
  }
  PartitionTable table;
  if (DiskResult failed = ReadPartitionTable(descriptor, diskBytes, sectorSize, table)) return failed;
  if (table.Kind == PartitionTable::None) {
    if (partition != 0)
      return DiskError{"holds no partition table, so it has no partition " + std::to_string(partition)};
    DiskResult result =
        VolumeAt(descriptor, 0, diskBytes, location, table.FirstSectorRead ? table.FirstSector : nullptr);
    if (result && !IsInputOutputFailure(result) && result->Step.rfind("not a valid", 0) != 0)
      return DiskError{"no FAT, exFAT or NTFS volume and no partition table"};
    return result;
  }
  bool slotFound = false;
  for (const Partition& candidate : table.Partitions) {
    if (partition != 0 && candidate.Slot != partition) continue;
    slotFound = true;
    DiskResult result = VolumeInPartition(descriptor, table, candidate, diskBytes, location);
    if (!result || IsInputOutputFailure(result)) return result;
    // A named partition that holds a volume we do not serve says why.
    if (partition != 0 && result->Step != NoBootSector)
      return DiskError{"partition " + std::to_string(partition) + ": " + result->Step + " (" + Described(table) + ")"};
  }
  if (partition != 0 && !slotFound) {
    return DiskError{"partition " + std::to_string(partition) + " is empty (" + Described(table) + ")"};
  }
  if (partition != 0)
    return DiskError{"no FAT, exFAT or NTFS volume in partition " + std::to_string(partition) + " (" +
                     Described(table) + ")"};
  return DiskError{"no FAT, exFAT or NTFS volume (" + Described(table) + ")"};
}
