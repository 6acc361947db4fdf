// SPDX-License-Identifier: MIT
// A volume's boot sector: which of our file systems wrote it, read whole at any sector size the
// file systems allow, and read again for each later request to make sure it is still the volume
// first shown.
#include <string.h>

#include "volumes/volumes.h"

namespace {

// A new file system is one entry here and one file of its own.
const FileSystem* const FileSystems[] = {&FatFileSystem, &ExfatFileSystem, &NtfsFileSystem};

}  // namespace

const FileSystem* ParseBootSector(const uint8_t* sector, BootSector& boot) {
  if (!HasBootSignature(sector)) return nullptr;
  for (const FileSystem* system : FileSystems)
    if (system->Parse(sector, boot)) return system;
  return nullptr;
}

// The first 512 bytes tell the file system and the sector size; the rest of a larger sector is
// read only then, so a request on an ordinary volume reads one 512-byte sector.
DiskResult ReadBootSectorAt(Disk& disk, uint64_t offset, VolumeLocation& location, const uint8_t* alreadyRead) {
  if (alreadyRead != nullptr) {
    memcpy(location.Sector, alreadyRead, BootSectorBytes);
  } else if (DiskResult failed = ReadWhole(disk, offset, location.Sector, BootSectorBytes, "the boot sector")) {
    // Past the end of the disk there is no boot sector; a read cut short is the answer.
    if (failed->Kind != ErrorKind::Damaged) return failed;
    return DiskError{ErrorKind::NotThisFileSystem, "no FAT, exFAT or NTFS boot sector"};
  }
  // Sector holds no more than the largest sector any file system allows, whatever a parser took.
  const unsigned size = ParseBootSector(location.Sector, location.Boot) != nullptr ? location.Boot.BytesPerSector : 0;
  if (size < BootSectorBytes || size > sizeof location.Sector)
    return DiskError{ErrorKind::NotThisFileSystem, "no FAT, exFAT or NTFS boot sector"};
  const unsigned rest = size - BootSectorBytes;
  if (rest != 0) {
    DiskResult failed =
        ReadWhole(disk, offset + BootSectorBytes, location.Sector + BootSectorBytes, rest, "the boot sector");
    // A sector larger than what the disk holds means the volume is cut short.
    if (failed && failed->Kind == ErrorKind::Damaged)
      return DiskError{ErrorKind::Damaged, "the boot sector is cut short"};
    if (failed) return failed;
  }
  location.Offset = offset;
  return std::nullopt;
}

DiskResult ReadSectors(Disk& disk, const VolumeLocation& location, uint64_t first, unsigned count,
                       std::vector<uint8_t>& bytes, const std::string& what) {
  const unsigned size = location.Boot.BytesPerSector;
  bytes.assign(size_t{count} * size, 0);
  return ReadWhole(disk, location.Offset + first * size, bytes.data(), bytes.size(), what);
}

DiskResult ReadSameVolume(Disk& disk, uint64_t offset, const uint8_t* first, VolumeLocation& location) {
  const DiskError cutShort{ErrorKind::Damaged, "the volume is cut short: it is longer than the disk"};
  const uint64_t diskBytes = disk.Bytes();
  if (DiskResult failed = ReadBootSectorAt(disk, offset, location)) {
    // The volume shown, whose boot sector the disk no longer reaches.
    if (failed->Kind != ErrorKind::InputOutput && diskBytes != 0 &&
        (diskBytes < offset || diskBytes - offset < BootSectorBytes))
      return cutShort;
    return failed;
  }
  if (!location.Boot.System->SameVolume(first, location.Sector, location.Boot))
    return DiskError{ErrorKind::Refused, "the volume is not the one shown (its boot sector changed)"};
  // The same rule as at mount: a volume longer than its disk is not served.
  if (diskBytes != 0 &&
      (diskBytes < offset || location.Boot.VolumeSectors > (diskBytes - offset) / location.Boot.BytesPerSector))
    return cutShort;
  return std::nullopt;
}

void RecordFields(const VolumeLocation& location, uint8_t serial[4], char label[11], char type[8]) {
  memcpy(serial, location.Sector + location.Boot.SerialOffset, 4);
  VolumeNames(location, label, type);
}

bool NamesAre(const VolumeLocation& location, const char label[11], const char type[8]) {
  char currentLabel[11], currentType[8];
  VolumeNames(location, currentLabel, currentType);
  return memcmp(currentLabel, label, 11) == 0 && memcmp(currentType, type, 8) == 0;
}

void VolumeNames(const VolumeLocation& location, char label[11], char type[8]) {
  const BootSector& boot = location.Boot;
  if (boot.LabelOffset != 0) {
    memcpy(label, location.Sector + boot.LabelOffset, 11);
    memcpy(type, location.Sector + boot.TypeOffset, 8);
  } else {
    memcpy(label, "NO NAME    ", 11);
    memcpy(type, boot.Type, 8);
  }
}
