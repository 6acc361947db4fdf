// SPDX-License-Identifier: MIT
// exFAT: the serial lives in the main boot region (sectors 0-11) and in its backup (12-23), and
// each region ends with a sector full of the checksum of its first eleven. A change rewrites
// the four serial bytes and the checksum sector of each region, the backup region first and
// flushed, so that at any moment one region at least verifies. A damaged region is never
// rewritten.
#include <string.h>

#include "platform/host/disk/disk.h"

namespace {

constexpr unsigned RegionSectors = 12;
constexpr unsigned SerialOffset = 100;
constexpr unsigned VolumeFlagsOffset = 106, PercentInUseOffset = 112;

// The layout fields in their order on disk, each checked against what exFAT allows; an
// impossible one means some other file system, or damage, and the volume is not taken.
bool ParseExfat(const uint8_t* sector, BootSector& boot) {
  if (memcmp(sector, "\xEB\x76\x90" "EXFAT   ", 11) != 0) return false;
  for (unsigned offset = 11; offset < 64; ++offset)
    if (sector[offset] != 0) return false;  // where FAT keeps its BPB, exFAT must be zero
  if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
  const unsigned sectorShift = sector[108], clusterShift = sector[109], fats = sector[110];
  if (sectorShift < 9 || sectorShift > 12 || clusterShift > 25 - sectorShift || (fats != 1 && fats != 2)) return false;
  if (sector[105] != 1) return false;  // file-system revision 1.x
  const uint64_t volumeSectors = Little64(sector + 72);
  const uint64_t fatOffset = Little32(sector + 80), fatLength = Little32(sector + 84);
  const uint64_t heapOffset = Little32(sector + 88), clusters = Little32(sector + 92);
  if (volumeSectors < (uint64_t{1} << (20 - sectorShift)) || volumeSectors >> 52 != 0) return false;
  if (fatOffset < 24 || fatLength == 0 || heapOffset < fatOffset + fatLength * fats) return false;
  if (clusters == 0 || heapOffset + (clusters << clusterShift) > volumeSectors) return false;
  boot = BootSector{};
  boot.System = &ExfatFileSystem;
  boot.BytesPerSector = 1u << sectorShift;
  boot.SerialOffset = SerialOffset;
  boot.Type = "EXFAT   ";
  boot.VolumeSectors = volumeSectors;
  return true;
}

// The fields a driver rewrites while the volume is mounted may differ, and so may the serial.
bool Changeable(unsigned offset) {
  return (offset >= SerialOffset && offset < SerialOffset + 4) || offset == VolumeFlagsOffset ||
         offset == VolumeFlagsOffset + 1 || offset == PercentInUseOffset;
}

bool SameExfatVolume(const uint8_t* first, const uint8_t* now, const BootSector&) {
  for (unsigned offset = 0; offset < 512; ++offset)
    if (!Changeable(offset) && first[offset] != now[offset]) return false;
  return true;
}

// The backup region's boot sector must name the same volume as the main one.
DiskResult CheckExfat(int descriptor, const VolumeLocation& location, uint64_t availableBytes) {
  const BootSector& boot = location.Boot;
  if (availableBytes != 0 && boot.VolumeSectors > availableBytes / boot.BytesPerSector)
    return DiskError{"not a valid exFAT volume: it is longer than the disk"};
  std::vector<uint8_t> backup;
  if (DiskResult failed = ReadSectors(descriptor, location, RegionSectors, 1, backup, "the backup boot sector"))
    return failed->Error != 0 ? failed : DiskError{"not a valid exFAT volume: it has no backup boot region"};
  if (!SameExfatVolume(location.Sector, backup.data(), boot) ||
      memcmp(backup.data() + SerialOffset, location.Sector + SerialOffset, 4) != 0)
    return DiskError{"not a valid exFAT volume: the backup boot region is not a copy of the main one"};
  return std::nullopt;
}

bool RegionVerifies(const std::vector<uint8_t>& region, unsigned bytesPerSector) {
  const uint32_t checksum = ExfatBootChecksum(region.data(), bytesPerSector);
  for (unsigned at = 11 * bytesPerSector; at < 12 * bytesPerSector; at += 4)
    if (Little32(region.data() + at) != checksum) return false;
  return true;
}

}  // namespace

// Every byte of sectors 0-10 but VolumeFlags and PercentInUse, which change without the
// checksum being rewritten.
uint32_t ExfatBootChecksum(const uint8_t* region, unsigned bytesPerSector) {
  uint32_t checksum = 0;
  for (unsigned index = 0; index < 11 * bytesPerSector; ++index) {
    if (index == VolumeFlagsOffset || index == VolumeFlagsOffset + 1 || index == PercentInUseOffset) continue;
    checksum = ((checksum & 1) ? 0x80000000u : 0) + (checksum >> 1) + region[index];
  }
  return checksum;
}

namespace {

DiskResult PlanExfatChange(int descriptor, const VolumeLocation& location, const uint8_t serial[4], ChangePlan& plan) {
  const unsigned bytesPerSector = location.Boot.BytesPerSector;
  plan.Groups.clear();
  // The backup region first.
  for (const uint64_t first : {uint64_t{RegionSectors}, uint64_t{0}}) {
    const char* name = first == 0 ? "the main boot region" : "the backup boot region";
    std::vector<uint8_t> region;
    if (DiskResult failed = ReadSectors(descriptor, location, first, RegionSectors, region, name))
      return failed->Error != 0 ? failed : DiskError{std::string("cannot read ") + name + ": the volume is cut short"};
    if (!SameExfatVolume(location.Sector, region.data(), location.Boot))
      return DiskError{std::string("refused: ") + name + " does not name the volume shown"};
    if (!RegionVerifies(region, bytesPerSector))
      return DiskError{std::string("refused: the checksum of ") + name + " does not verify, the volume is damaged"};
    const uint8_t* checksumSector = region.data() + 11 * bytesPerSector;
    std::vector<uint8_t> changed = region;
    memcpy(changed.data() + SerialOffset, serial, 4);
    const uint32_t checksum = ExfatBootChecksum(changed.data(), bytesPerSector);
    std::vector<uint8_t> newChecksums(bytesPerSector);
    for (unsigned at = 0; at < bytesPerSector; at += 4)
      for (unsigned byte = 0; byte < 4; ++byte) newChecksums[at + byte] = static_cast<uint8_t>(checksum >> (8 * byte));
    const uint64_t start = location.Offset + first * bytesPerSector;
    plan.Groups.push_back({
        SerialWrite(start + SerialOffset, region.data() + SerialOffset, serial, std::string(name) + "'s boot sector"),
        ChangeWrite{start + 11 * bytesPerSector, std::vector<uint8_t>(checksumSector, checksumSector + bytesPerSector),
                    newChecksums, std::string(name) + "'s checksum sector"},
    });
  }
  return std::nullopt;
}

}  // namespace

const FileSystem ExfatFileSystem = {"exFAT", ParseExfat, SameExfatVolume, CheckExfat, PlanExfatChange};
