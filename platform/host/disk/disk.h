// SPDX-License-Identifier: MIT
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

#include "common/back_end.h"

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

struct FileSystem;

// What the back end needs of a boot sector, whichever file system wrote it; offsets are from
// the sector's first byte.
struct BootSector {
  const FileSystem* System;
  unsigned BytesPerSector;
  unsigned SerialOffset;
  // 0 where the boot sector keeps no label or type: the record then carries "NO NAME    " and Type.
  unsigned LabelOffset;
  unsigned TypeOffset;
  const char* Type;
  // The volume's length in sectors, where the file system records it, else 0.
  uint64_t VolumeSectors;
  bool Fat32;
  // FAT32's backup boot sector's number within the volume, 0 where there is none.
  unsigned BackupSector;
};

// Parse a FAT12/16/32 boot sector with an extended signature; false for anything else.
bool ParseFatBootSector(const uint8_t* sector, size_t size, BootSector& boot);
// True when two boot sectors name the same volume: every field but the serial and dirty flags.
bool SameFatVolume(const uint8_t* first, const uint8_t* now, const BootSector& boot);
// The 32-bit exFAT boot checksum over a boot region's first eleven sectors.
uint32_t ExfatBootChecksum(const uint8_t* region, unsigned bytesPerSector);

// Where a volume starts on an image or device, and its boot sector as read and parsed.
struct VolumeLocation {
  uint64_t Offset;
  BootSector Boot;
  uint8_t Sector[4096];
};

// Little-endian fields, as every on-disk structure here stores its numbers.
inline uint16_t Little16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
inline uint32_t Little32(const uint8_t* bytes) { return Little16(bytes) | static_cast<uint32_t>(Little16(bytes + 2)) << 16; }
inline uint64_t Little64(const uint8_t* bytes) { return Little32(bytes) | static_cast<uint64_t>(Little32(bytes + 4)) << 32; }

// One write of a change: where, what the medium holds there now, and what goes there.
struct ChangeWrite {
  uint64_t Offset;
  std::vector<uint8_t> Before, After;
  std::string Name;  // "the boot sector", for the reason when it fails
};
// The write of four serial bytes at offset, from those now at before.
ChangeWrite SerialWrite(uint64_t offset, const uint8_t* before, const uint8_t serial[4], const std::string& name);
// A change's writes in groups, each group flushed before the next begins; a failure puts the
// old bytes back group by group in the reverse order.
struct ChangePlan {
  std::vector<std::vector<ChangeWrite>> Groups;
};

// One file system the drives can hold: one of these and one entry in FileSystems.
struct FileSystem {
  const char* Name;
  // Recognise this file system's boot sector from its first 512 bytes.
  bool (*Parse)(const uint8_t* sector, BootSector& boot);
  // True when a boot sector read now still names the volume first read: all but the serial and
  // the fields a driver updates while the volume is in use.
  bool (*SameVolume)(const uint8_t* first, const uint8_t* now, const BootSector& boot);
  // At mount, what else the volume must be to be this file system (nullptr when nothing):
  // availableBytes is what the disk holds from the volume's start on, 0 when unknown.
  DiskResult (*Check)(int descriptor, const VolumeLocation& location, uint64_t availableBytes);
  // The writes that put the serial in every copy the volume keeps, read from the medium now;
  // the reason a volume that could not be changed whole is refused.
  DiskResult (*PlanChange)(int descriptor, const VolumeLocation& location, const uint8_t serial[4], ChangePlan& plan);
};
extern const FileSystem FatFileSystem, ExfatFileSystem, NtfsFileSystem;
// The file systems a boot sector is tried against, in order, ending with nullptr.
extern const FileSystem* const FileSystems[];

// One slot of a partition table, and what the table's format says the slot holds.
struct Partition {
  unsigned Slot;  // 1 first
  uint64_t FirstSector;  // in the table's sectors
  uint64_t Sectors;  // its length, in the table's sectors
  std::string Type;  // "0Ch" for MBR, the type GUID for GPT
  // Why the table's own rules put it where no partition may be; empty for one that may hold a volume.
  std::string Unusable;
};
struct PartitionTable {
  enum Format { None, Mbr, Gpt } Kind = None;
  // The size of the sectors the table counts in: the device's logical sector size; on an image,
  // 512 for an MBR and, for a GPT, the size at which its header was found.
  unsigned SectorSize = 0;
  std::vector<Partition> Partitions;  // non-empty slots only
  // Sector 0 as read for the table, so that a bare volume's boot sector is not read twice.
  uint8_t FirstSector[512] = {};
  bool FirstSectorRead = false;
};
// Read the table on a disk image or device of diskBytes (0 when unknown) whose logical sectors
// are sectorSize bytes (0 for an image file), deciding as the Linux kernel's scanner does: a
// type EEh entry means GPT, sane MBR entries mean a table. A GPT whose primary and backup both
// fail the kernel's checks is the reason the disk cannot be served.
DiskResult ReadPartitionTable(int descriptor, uint64_t diskBytes, unsigned sectorSize, PartitionTable& table);

// Find the volume on an open image or device: the whole of it, or a partition (1-based; 0 takes
// the first that holds a volume) when it holds a partition table.
DiskResult LocateVolume(int descriptor, unsigned partition, VolumeLocation& location);
// Read the boot sector of the volume at this offset; the reason when it is none we know.
DiskResult ReadBootSectorAt(int descriptor, uint64_t offset, VolumeLocation& location,
                            const uint8_t* alreadyRead = nullptr);
// Read the sectors [first, first + count) of a volume whole, or say why not.
DiskResult ReadSectors(int descriptor, const VolumeLocation& location, uint64_t first, unsigned count,
                       std::vector<uint8_t>& bytes, const std::string& what);

// Read exactly count bytes, or fewer only where the file or device ends; a read that returns
// part and then more is a failure (EIO). Interruptions are retried a bounded number of times,
// and not once a break is noted before a change.
ssize_t ReadFully(int descriptor, void* buffer, size_t count, off_t offset);
// Write exactly count bytes, going on after short writes; a write of nothing fails with errno 0.
bool WriteFully(int descriptor, const void* buffer, size_t count, off_t offset);

// Refuse an image that another program has open with locks of its own, or that backs a loop
// device; refuse a block device that is mounted, held, or shares its image with another loop.
DiskResult CheckNotInUse(int descriptor, const struct stat& status);
// The pid that holds a lock on the file, from the kernel's table of locks; 0 when none says.
long LockHolderOf(const struct stat& status);

// Write the new serial into every copy the volume keeps as its file system plans it, flush, and
// read it back from the device; on any failure put the old bytes back the same way.
// Terminating signals wait.
DiskResult ChangeSerial(int descriptor, const VolumeLocation& location, const uint8_t serial[4]);

// Mount an image, partitioned image or block device as a drive letter (A to Z), finding its
// volume now; the reason it cannot be served otherwise. A drive with no medium is mounted.
std::string MapDrive(char letter, const std::string& path, unsigned partition);
// The drive that drive number 0 reads; false for a letter that is not mapped.
bool SetDefaultDrive(char letter);
// True when the letter has an image behind it.
bool IsDriveMapped(char letter);
// Forget every mapping and every change noted, so each test starts from a new machine.
void UnmapAllDrives();
// Why the last request that failed did so, as "C: reason"; empty when none failed.
std::string LastDiskFailure();

// Set from the first write of a change (what DeviceChangeBegun answers): from then on the change
// is finished and reported as it came out.
extern volatile sig_atomic_t ChangeBegun;
// From the first write of a change, SIGTERM, SIGHUP, SIGQUIT and SIGTSTP wait: the change is
// finished and its answer shown first.
void HoldEndingSignals();
// At the end of the run, once the answer is out and the terminal put back: a held signal that
// ends the program now ends it as it asked; a held stop is dropped.
void DeliverHeldSignals();
