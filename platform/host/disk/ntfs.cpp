// SPDX-License-Identifier: MIT
// NTFS: a 64-bit serial at offset 72 of the boot sector, of which DOS-style tools show the low
// 32 bits; only those change. A copy of the boot sector lies just past the sectors the volume
// counts, and a change writes both, the copy first, as FAT32's backup is written.
#include <string.h>

#include "platform/host/disk/disk.h"

namespace {

constexpr unsigned SerialOffset = 72;

// Where FAT has its BPB counts, NTFS must have zeros; that and the OEM name keep FAT and random
// bytes out.
bool ParseNtfs(const uint8_t* sector, BootSector& boot) {
  if (memcmp(sector + 3, "NTFS    ", 8) != 0 || sector[510] != 0x55 || sector[511] != 0xAA) return false;
  const unsigned bytesPerSector = Little16(sector + 11);
  if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) != 0) return false;
  // Sectors per cluster: a power of two up to 128, or above that minus the cluster's shift.
  const unsigned code = sector[13];
  unsigned clusterShift = 0;
  if (code <= 0x80) {
    if (code == 0 || (code & (code - 1)) != 0) return false;
    while ((1u << clusterShift) < code) ++clusterShift;
  } else {
    clusterShift = 256 - code;
    if (clusterShift > 12) return false;
  }
  if (Little16(sector + 14) != 0 || sector[16] != 0 || Little16(sector + 17) != 0 || Little16(sector + 19) != 0 ||
      Little16(sector + 22) != 0 || Little16(sector + 32) != 0 || Little16(sector + 34) != 0)
    return false;
  const uint64_t totalSectors = Little64(sector + 40);
  if (totalSectors == 0 || totalSectors >> 48 != 0) return false;
  const uint64_t clusters = totalSectors >> clusterShift;
  if (Little64(sector + 48) >= clusters || Little64(sector + 56) >= clusters) return false;  // $MFT, $MFTMirr
  boot = BootSector{};
  boot.System = &NtfsFileSystem;
  boot.BytesPerSector = bytesPerSector;
  boot.SerialOffset = SerialOffset;
  boot.Type = "NTFS    ";
  boot.VolumeSectors = totalSectors;
  return true;
}

// All of the boot sector but the serial's low half.
bool SameNtfsVolume(const uint8_t* first, const uint8_t* now, const BootSector&) {
  return memcmp(first, now, SerialOffset) == 0 && memcmp(first + SerialOffset + 4, now + SerialOffset + 4, 512 - SerialOffset - 4) == 0;
}

DiskResult CheckNtfs(int, const VolumeLocation& location, uint64_t availableBytes) {
  const BootSector& boot = location.Boot;
  if (availableBytes != 0 && boot.VolumeSectors >= availableBytes / boot.BytesPerSector)
    return DiskError{"not a valid NTFS volume: it is longer than the disk"};
  return std::nullopt;
}

// Without its copy the change is refused: writing the boot sector alone would leave the two
// disagreeing, and the copy is what repairs a damaged boot sector.
DiskResult PlanNtfsChange(int descriptor, const VolumeLocation& location, const uint8_t serial[4], ChangePlan& plan) {
  const BootSector& boot = location.Boot;
  std::vector<uint8_t> backup;
  if (DiskResult failed = ReadSectors(descriptor, location, boot.VolumeSectors, 1, backup, "the backup boot sector"))
    return failed->Error != 0 ? failed : DiskError{"refused: the backup boot sector past the volume's end is missing"};
  if (!SameNtfsVolume(location.Sector, backup.data(), boot) ||
      memcmp(backup.data() + SerialOffset, location.Sector + SerialOffset, 4) != 0)
    return DiskError{"refused: the backup boot sector is not a copy of the boot sector"};
  const uint8_t* before = location.Sector + SerialOffset;
  plan.Groups = {{
      SerialWrite(location.Offset + boot.VolumeSectors * boot.BytesPerSector + SerialOffset, before, serial,
                  "the backup boot sector"),
      SerialWrite(location.Offset + SerialOffset, before, serial, "the boot sector"),
  }};
  return std::nullopt;
}

}  // namespace

const FileSystem NtfsFileSystem = {"NTFS", ParseNtfs, SameNtfsVolume, CheckNtfs, PlanNtfsChange};
