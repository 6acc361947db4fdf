// SPDX-License-Identifier: MIT
// The FAT boot sector fields the media-ID services need, after checks that keep other file
// systems (exFAT, NTFS, blank or random bytes) from being taken for FAT; and a FAT change: the
// serial in the boot sector, and on FAT32 in its backup copy too.
#include <string.h>

#include "platform/host/disk/disk.h"

namespace {

bool IsPowerOfTwo(unsigned value) { return value != 0 && (value & (value - 1)) == 0; }

// Only needed where signature 28h leaves the type field out; thresholds as FAT defines them.
const char* TypeByClusterCount(const uint8_t* sector, unsigned fatSectors) {
  const unsigned bytesPerSector = Little16(sector + 11);
  const unsigned rootSectors = (Little16(sector + 17) * 32 + bytesPerSector - 1) / bytesPerSector;
  const uint32_t totalSectors = Little16(sector + 19) != 0 ? Little16(sector + 19) : Little32(sector + 32);
  const uint64_t overhead = Little16(sector + 14) + uint64_t{sector[16]} * fatSectors + rootSectors;
  const uint64_t clusters = totalSectors > overhead ? (totalSectors - overhead) / sector[13] : 0;
  if (clusters < 4085) return "FAT12   ";
  if (clusters < 65525) return "FAT16   ";
  return "FAT32   ";
}

}  // namespace

bool ParseFatBootSector(const uint8_t* sector, size_t size, BootSector& boot) {
  if (size < 512) return false;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
  if (sector[0] != 0xEB && sector[0] != 0xE9) return false;
  const unsigned bytesPerSector = Little16(sector + 11);
  if (bytesPerSector < 512 || bytesPerSector > 4096 || !IsPowerOfTwo(bytesPerSector)) return false;
  if (!IsPowerOfTwo(sector[13]) || Little16(sector + 14) == 0 || sector[16] == 0) return false;
  if (Little16(sector + 19) == 0 && Little32(sector + 32) == 0) return false;

  const unsigned fatSectors16 = Little16(sector + 22);
  const uint32_t fatSectors32 = Little32(sector + 36);
  boot.Fat32 = fatSectors16 == 0;
  if (boot.Fat32 && (fatSectors32 == 0 || Little16(sector + 17) != 0)) return false;
  if (!boot.Fat32 && Little16(sector + 17) == 0) return false;

  // The extended boot record follows the FAT32 fields on FAT32 and the BPB on FAT12/16.
  const unsigned extended = boot.Fat32 ? 0x40 : 0x24;
  const uint8_t signature = sector[extended + 2];
  if (signature != 0x28 && signature != 0x29) return false;
  boot.System = &FatFileSystem;
  boot.BytesPerSector = bytesPerSector;
  boot.SerialOffset = extended + 3;
  boot.LabelOffset = signature == 0x29 ? extended + 7 : 0;
  boot.TypeOffset = signature == 0x29 ? extended + 18 : 0;
  boot.Type = boot.Fat32 ? "FAT32   " : TypeByClusterCount(sector, fatSectors16);
  boot.VolumeSectors = 0;
  const unsigned backup = boot.Fat32 ? Little16(sector + 50) : 0;
  boot.BackupSector = (backup == 0xFFFF || backup >= Little16(sector + 14)) ? 0 : backup;
  return true;
}

bool SameFatVolume(const uint8_t* first, const uint8_t* now, const BootSector& boot) {
  // The extended record: drive number, dirty flags (which a driver sets while it has the volume
  // mounted), signature, serial, then label and type where the signature is 29h.
  const unsigned extended = boot.SerialOffset - 3;
  const unsigned end = boot.LabelOffset != 0 ? boot.TypeOffset + 8 : boot.SerialOffset;
  for (unsigned offset = 3; offset < end; ++offset) {
    const bool mayChange = offset == extended + 1 || (offset >= boot.SerialOffset && offset < boot.SerialOffset + 4);
    if (!mayChange && first[offset] != now[offset]) return false;
  }
  return first[510] == now[510] && first[511] == now[511];
}

namespace {

bool ParseFat(const uint8_t* sector, BootSector& boot) { return ParseFatBootSector(sector, 512, boot); }

// The backup goes first: should the main copy then fail, the volume still reads as before. A
// backup that cannot be read fails the change, since the main copy alone would leave the two
// disagreeing; a sector that holds no boot sector is no backup, and is left alone.
DiskResult PlanFatChange(int descriptor, const VolumeLocation& location, const uint8_t serial[4], ChangePlan& plan) {
  const BootSector& boot = location.Boot;
  std::vector<ChangeWrite> writes;
  if (boot.Fat32 && boot.BackupSector != 0) {
    std::vector<uint8_t> backup;
    DiskResult failed = ReadSectors(descriptor, location, boot.BackupSector, 1, backup, "the backup boot sector");
    if (failed && failed->Error != 0) return failed;
    BootSector parsed;
    if (!failed && ParseFatBootSector(backup.data(), backup.size(), parsed) && parsed.SerialOffset == boot.SerialOffset)
      writes.push_back(SerialWrite(location.Offset + uint64_t{boot.BackupSector} * boot.BytesPerSector + boot.SerialOffset,
                                   backup.data() + boot.SerialOffset, serial, "the backup boot sector"));
  }
  writes.push_back(SerialWrite(location.Offset + boot.SerialOffset, location.Sector + boot.SerialOffset, serial,
                               "the boot sector"));
  plan.Groups = {writes};
  return std::nullopt;
}

}  // namespace

const FileSystem FatFileSystem = {"FAT", ParseFat, SameFatVolume, nullptr, PlanFatChange};
