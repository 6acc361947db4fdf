// The Linux disk half: images, partitioned disk images and block devices mounted as drive
// letters, served to the media-ID requests under the guards that keep a change whole.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Why a disk step failed: what was being done, and the errno where a system call said (else 0).
struct DiskError {
  std::string Step;
  int Error = 0;
  // The step, with the system's words for the errno after it.
  std::string Text() const;
};
// Nothing on success, the reason otherwise.
using DiskResult = std::optional<DiskError>;
// A failure from the step and the errno of the call that just failed.
DiskError FailedStep(const std::string& step);

// What the back end needs of a FAT boot sector; offsets are from the sector's first byte.
struct FatBootSector {
  unsigned BytesPerSector;
  bool Fat32;
  unsigned SerialOffset;
  // Label and type offsets are 0 where the extended signature 28h leaves those fields out.
  unsigned LabelOffset;
  unsigned TypeOffset;
  const char* DerivedType;
  // The backup boot sector's number within the volume, 0 where there is none.
  unsigned BackupSector;
};

// Parse a FAT12/16/32 boot sector with an extended signature; false for anything else.
bool ParseFatBootSector(const uint8_t* sector, size_t size, FatBootSector& boot);
// True when two boot sectors name the same volume: every field but the serial and dirty flags.
bool SameFatVolume(const uint8_t* first, const uint8_t* now, const FatBootSector& boot);

// One slot of a partition table, and what the table's format says the slot holds.
struct Partition {
  unsigned Slot;  // 1 first
  uint64_t FirstSector;  // in the table's sectors
  std::string Type;  // "0Ch" for MBR, the type GUID for GPT
};
struct PartitionTable {
  enum Format { None, Mbr, Gpt } Kind = None;
  // The sector size a GPT header was found at; 0 for MBR, whose sectors the device must tell.
  unsigned SectorSize = 0;
  std::vector<Partition> Partitions;  // non-empty slots only
};
// Read the table on a disk image or device of diskBytes (0 when unknown), deciding as the Linux
// kernel's scanner does: a type EEh entry means GPT, sane MBR entries mean a table.
DiskResult ReadPartitionTable(int descriptor, uint64_t diskBytes, PartitionTable& table);

// Where a FAT volume starts on an image or device, and its parsed boot sector.
struct VolumeLocation {
  uint64_t Offset;
  FatBootSector Boot;
  uint8_t Sector[4096];
};
// Find the FAT volume on an open image or device: the whole of it, or a partition (1-based;
// 0 takes the first FAT one) when it holds a partition table.
DiskResult LocateVolume(int descriptor, unsigned partition, VolumeLocation& location);
// Read the boot sector of the volume at this offset; false when it is no FAT boot sector.
DiskResult ReadBootSectorAt(int descriptor, uint64_t offset, VolumeLocation& location);

// Read or write exactly count bytes, going on after short transfers and interruptions.
ssize_t ReadFully(int descriptor, void* buffer, size_t count, off_t offset);
bool WriteFully(int descriptor, const void* buffer, size_t count, off_t offset);

// Refuse an image that another program has open with locks of its own, or that backs a loop
// device; refuse a block device that is mounted, held, or shares its image with another loop.
DiskResult CheckNotInUse(int descriptor, const struct stat& status);
// The pid that holds a lock on the file, from the kernel's table of locks; 0 when none says.
long LockHolderOf(const struct stat& status);

// Write the new serial into every copy the volume keeps, flush, and read it back from the
// device; on any failure put the old bytes back the same way. Terminating signals wait.
DiskResult ChangeSerial(int descriptor, const VolumeLocation& location, const uint8_t serial[4]);

// Mount an image, partitioned image or block device as a drive letter (A to Z), finding its
// volume now; the reason it cannot be served otherwise. A drive with no medium is mounted.
std::string MapDrive(char letter, const std::string& path, unsigned partition);
// The drive that drive number 0 reads; false for a letter that is not mapped.
bool SetDefaultDrive(char letter);
// True when the letter has an image behind it.
bool IsDriveMapped(char letter);
// Forget every mapping and every break or change noted, so each test starts from a new machine.
void UnmapAllDrives();
// Why the last request that failed did so, as "C: reason"; empty when none failed.
std::string LastDiskFailure();

// The break seam between the two halves. The terminal sets BreakRequested from its signal
// handler; the disk half begins no change once it is set. ChangeBegun is set from the first
// write of a change: from then on the change is finished and reported as it came out.
extern volatile sig_atomic_t BreakRequested;
extern volatile sig_atomic_t ChangeBegun;
// Called before every disk request, so the terminal can show what it has drawn first.
extern void (*BeforeDiskRequest)();
