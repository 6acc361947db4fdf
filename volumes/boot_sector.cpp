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
  if (alreadyRead != nullptr) memcpy(location.Sector, alreadyRead, BootSectorBytes);
  const int64_t got = alreadyRead != nullptr ? BootSectorBytes : disk.Read(offset, location.Sector, BootSectorBytes);
  if (got < 0) return TransferFailed(disk, "cannot read the boot sector");
  const bool parsed = got == BootSectorBytes && ParseBootSector(location.Sector, location.Boot) != nullptr;
  // Sector holds no more than the largest sector any file system allows, whatever a parser took.
  const unsigned size = parsed ? location.Boot.BytesPerSector : 0;
  if (size < BootSectorBytes || size > sizeof location.Sector)
    return DiskError{ErrorKind::NotThisFileSystem, "no FAT, exFAT or NTFS boot sector"};
  const unsigned rest = size - BootSectorBytes;
  if (rest != 0) {
    const int64_t more = disk.Read(offset + BootSectorBytes, location.Sector + BootSectorBytes, rest);
    if (more < 0) return TransferFailed(disk, "cannot read the boot sector");
    // A sector larger than what could be read means the volume is cut short.
    if (more != int64_t{rest}) return DiskError{ErrorKind::Damaged, "the boot sector is cut short"};
  }
  location.Offset = offset;
  return std::nullopt;
}

DiskResult ReadSectors(Disk& disk, const VolumeLocation& location, uint64_t first, unsigned count,
                       std::vector<uint8_t>& bytes, const std::string& what) {
  const unsigned size = location.Boot.BytesPerSector;
  bytes.assign(size_t{count} * size, 0);
  const int64_t got = disk.Read(location.Offset + first * size, bytes.data(), bytes.size());
  if (got < 0) return TransferFailed(disk, "cannot read " + what);
  // Past the end of the image or device: the step says so, with no error number.
  if (got != static_cast<int64_t>(bytes.size())) return DiskError{ErrorKind::Damaged, what + " lies past the end"};
  return std::nullopt;
}

DiskResult ReadSameVolume(Disk& disk, uint64_t offset, const uint8_t* first, VolumeLocation& location) {
  if (DiskResult failed = ReadBootSectorAt(disk, offset, location)) return failed;
  if (!location.Boot.System->SameVolume(first, location.Sector, location.Boot))
    return DiskError{ErrorKind::Refused, "the volume is not the one shown (its boot sector changed)"};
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
