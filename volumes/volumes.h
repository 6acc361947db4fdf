// SPDX-License-Identifier: MIT
// The volumes library: FAT12/16/32, exFAT and NTFS volumes, bare or inside an MBR or GPT disk,
// found, read, and their serial changed in every copy the file system keeps. It is portable:
// the C++ standard library and nothing else, no system call and no platform header. A back end
// reaches the medium for it through a Disk, and keeps to itself how the medium is opened,
// locked, checked for other users, and how signals and breaks are handled around a change.
//
// What a back end provides: a Disk, whose members are
//   Read          reads bytes at an offset; fewer than asked only where the disk ends, or where
//                 the system says it does (a read that returns nothing more). The library takes
//                 any read that comes back short as a failure (ReadWhole): it never reads a
//                 short sector as one that holds nothing.
//   Write         writes all the bytes given at an offset, or fails.
//   Flush         makes every write so far durable on the medium before it returns.
//   ReadFromMedium reads as Read does, but from the medium itself, past any cache of the writes.
//   Bytes         the disk's size in bytes, 0 when it is not known.
//   SectorSize    the device's logical sector size, 0 for an image file (which has none).
//   LastFailure   why the last Read, Write, Flush or ReadFromMedium that failed did so.
// and then calls LocateVolume once to find the volume, ReadSameVolume for each later request,
// VolumeNames for what to show, the volume's ReadLabel for a list of the drives, the volume's
// PlanChange and CommitChange for a change.
//
// What a new file system provides: one source file here defining a FileSystem, added to the
// list ParseBootSector tries, whose members are
//   Parse         recognises its boot sector in the first 512 bytes and fills a BootSector.
//   SameVolume    says whether a boot sector read now still names the volume first read.
//   Check         what else the volume must be to be taken at mount (nullptr when nothing).
//   PlanChange    the writes, in flushed groups, that put a serial in every copy it keeps.
//   ReadLabel     the label as the file system itself keeps it, in UTF-8.
// The layouts it reads go in volumes/layouts.h, every field named once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "volumes/layouts.h"

// What kind of failure a disk step met; callers decide by this, never by the text.
enum class ErrorKind {
  InputOutput,        // the medium or the system failed a transfer
  NotThisFileSystem,  // no volume of ours there, or no partition of that number
  Damaged,            // a volume or table of ours, but inconsistent or cut short
  InUse,              // another program has the volume
  ReadOnly,           // the medium or the file cannot be written
  Refused,            // a volume we will not change: not the one shown, no copy to keep in step, a break
};

// Why a disk step failed: its kind, what was being done, and the error number where the system
// gave one (else 0).
struct DiskError {
  DiskError(ErrorKind kind, std::string step, int error = 0) : Kind(kind), Step(std::move(step)), Error(error) {}
  ErrorKind Kind;
  std::string Step;
  int Error;
  // The step, with the system's words for the error number after it.
  std::string Text() const;
};
// Nothing on success, the reason otherwise.
using DiskResult = std::optional<DiskError>;

// How the last transfer that failed did so.
struct DiskFailure {
  ErrorKind Kind = ErrorKind::InputOutput;  // ReadOnly where the medium refuses writes
  int Error = 0;  // the system's error number; 0 where it gave none (a write that wrote nothing)
};

// The medium a back end gives the library: an image file, a device, or bytes in memory.
class Disk {
 public:
  // Read count bytes at offset: the number read, fewer only where the disk ends; -1 on failure.
  virtual int64_t Read(uint64_t offset, void* buffer, size_t count) = 0;
  // Write all count bytes at offset; false on failure.
  virtual bool Write(uint64_t offset, const void* buffer, size_t count) = 0;
  // Every write so far on the medium; false on failure.
  virtual bool Flush() = 0;
  // As Read, from the medium itself rather than from a cache the writes filled.
  virtual int64_t ReadFromMedium(uint64_t offset, void* buffer, size_t count) = 0;
  // The disk's size in bytes, 0 when unknown.
  virtual uint64_t Bytes() const = 0;
  // Its logical sector size, 0 for an image file.
  virtual unsigned SectorSize() const = 0;
  // Why the last failed transfer failed.
  virtual DiskFailure LastFailure() const = 0;

 protected:
  ~Disk() = default;
};

// A disk over a medium a back end opens: its size and logical sector size as the back end
// learnt them (0 until then), and why its last transfer failed, kept for the library to ask.
class MediumDisk : public Disk {
 public:
  uint64_t Bytes() const override { return DiskBytes; }
  unsigned SectorSize() const override { return LogicalSectorSize; }
  DiskFailure LastFailure() const override { return Failure; }

 protected:
  ~MediumDisk() = default;
  uint64_t DiskBytes = 0;
  unsigned LogicalSectorSize = 0;
  DiskFailure Failure;
};

// The failure of the transfer just made, as this step.
DiskError TransferFailed(const Disk& disk, const std::string& step);
// Read count bytes at offset whole, or say why not: the transfer failed; it came back short
// where the disk holds the bytes ("cannot read WHAT: short read", InputOutput); or they lie past
// the disk's end, or a disk of unknown size ended before them ("WHAT lies past the end of the
// disk", Damaged).
DiskResult ReadWhole(Disk& disk, uint64_t offset, void* buffer, size_t count, const std::string& what);

struct FileSystem;

// What the library needs of a boot sector, whichever file system wrote it; offsets are from
// the sector's first byte.
struct BootSector {
  const FileSystem* System;
  unsigned BytesPerSector;
  unsigned SerialOffset;
  // 0 where the boot sector keeps no label or type: the names are then "NO NAME    " and Type.
  unsigned LabelOffset;
  unsigned TypeOffset;
  const char* Type;
  // The volume's length in sectors, as the file system records it.
  uint64_t VolumeSectors;
  bool Fat32;
  // FAT32's backup boot sector's number within the volume, as the boot sector gives it; 0 where
  // it says there is none.
  unsigned BackupSector;
};

// Where a volume starts on a disk, and its boot sector as read and parsed. Sector holds any
// sector size the file systems allow: the library reads no more into it than that.
struct VolumeLocation {
  uint64_t Offset;
  BootSector Boot;
  uint8_t Sector[MostSectorBytes];
};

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

// One file system the drives can hold: one of these and one entry in ParseBootSector's list.
struct FileSystem {
  // Recognise this file system's boot sector from its first 512 bytes, whose boot signature is
  // already checked.
  bool (*Parse)(const uint8_t* sector, BootSector& boot);
  // True when a boot sector read now still names the volume first read: all but the serial and
  // the fields a driver updates while the volume is in use.
  bool (*SameVolume)(const uint8_t* first, const uint8_t* now, const BootSector& boot);
  // At mount, what else the volume must be to be this file system (nullptr when nothing):
  // availableBytes is what the disk holds from the volume's start on, 0 when unknown.
  DiskResult (*Check)(Disk& disk, const VolumeLocation& location, uint64_t availableBytes);
  // The writes that put the serial in every copy the volume keeps, read from the medium now;
  // the reason a volume that could not be changed whole is refused.
  DiskResult (*PlanChange)(Disk& disk, const VolumeLocation& location, const uint8_t serial[4], ChangePlan& plan);
  // The volume's label where the file system keeps it (FAT's root directory, exFAT's label
  // entry, NTFS's $Volume), as blkid reads it, in UTF-8; empty for a volume without one.
  DiskResult (*ReadLabel)(Disk& disk, const VolumeLocation& location, std::string& label);
};
extern const FileSystem FatFileSystem, ExfatFileSystem, NtfsFileSystem;

// The file system whose boot sector this is (its 55AA signature included), filling boot;
// nullptr for none of ours.
const FileSystem* ParseBootSector(const uint8_t* sector, BootSector& boot);
// Read the boot sector of the volume at this offset; the reason when it is none we know.
DiskResult ReadBootSectorAt(Disk& disk, uint64_t offset, VolumeLocation& location,
                            const uint8_t* alreadyRead = nullptr);
// UTF-16LE code units as UTF-8; a unit that pairs with none becomes U+FFFD.
std::string Utf8OfUtf16(const uint8_t* units, size_t count);
// Read the sectors [first, first + count) of a volume whole, or say why not.
DiskResult ReadSectors(Disk& disk, const VolumeLocation& location, uint64_t first, unsigned count,
                       std::vector<uint8_t>& bytes, const std::string& what);

// One slot of a partition table, and what the table's format says the slot holds.
struct Partition {
  unsigned Slot;         // 1 first
  uint64_t FirstSector;  // in the table's sectors
  uint64_t Sectors;      // its length, in the table's sectors
  std::string Type;      // "0Ch" for MBR, the type GUID for GPT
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
  uint8_t FirstSector[BootSectorBytes] = {};
  bool FirstSectorRead = false;
};
// Read the table on a disk, deciding as the Linux kernel's scanner does: a type EEh entry means
// GPT, sane MBR entries mean a table. A GPT whose primary and backup both fail the kernel's
// checks is the reason the disk cannot be served.
DiskResult ReadPartitionTable(Disk& disk, PartitionTable& table);

// The most slots a partition table read may have: GPT tables of up to this many entries
// (2 MiB) are read, where real ones have 128 and an MBR has 4; so no partition number above it
// names a partition.
constexpr unsigned MostPartitionSlots = 16384;
// Find the volume on a disk: the whole of it, or a partition (1-based; 0 takes the first that
// holds a volume) when it holds a partition table.
DiskResult LocateVolume(Disk& disk, unsigned partition, VolumeLocation& location);
// Read again the boot sector of the volume found at offset, whose first 512 bytes were first;
// refused when it no longer names that volume (a medium swapped, a volume made anew), and
// Damaged when the disk, where its size is known, now ends before the volume does.
DiskResult ReadSameVolume(Disk& disk, uint64_t offset, const uint8_t* first, VolumeLocation& location);
// The volume's label (11 bytes) and file-system type (8 bytes), as the media-ID record holds them.
void VolumeNames(const VolumeLocation& location, char label[11], char type[8]);
// The media-ID record's fields of the volume: its serial's four bytes, its label and its type.
void RecordFields(const VolumeLocation& location, uint8_t serial[4], char label[11], char type[8]);
// True when a label and type handed back with a set are the volume's own now.
bool NamesAre(const VolumeLocation& location, const char label[11], const char type[8]);

// Write the plan's groups in order, each flushed, then read every write back from the medium;
// on any failure put the old bytes back the same way, last group first.
DiskResult CommitChange(Disk& disk, const ChangePlan& plan);
// Put the old bytes of a committed plan back, last group first, each flushed, and read them back:
// for a back end whose own witness, after the commit, says the change did not take.
DiskResult RestoreChange(Disk& disk, const ChangePlan& plan);
