// SPDX-License-Identifier: MIT
// exFAT: the serial lives in the main boot region (sectors 0-11) and in its backup (12-23), and
// each region ends with a sector full of the checksum of its first eleven. A change rewrites
// the four serial bytes and the checksum sector of each region, the backup region first and
// flushed, so that at any moment one region at least verifies. A damaged region is never
// rewritten. The label is an entry of the root directory.
#include <string.h>

#include <algorithm>

#include "volumes/volumes.h"

namespace {

constexpr unsigned SerialOffset = offsetof(exfat::BootSector, VolumeSerialNumber);
constexpr unsigned VolumeFlagsOffset = offsetof(exfat::BootSector, VolumeFlags);
constexpr unsigned PercentInUseOffset = offsetof(exfat::BootSector, PercentInUse);

// The layout fields in their order on disk, each checked against what exFAT allows; an
// impossible one means some other file system, or damage, and the volume is not taken.
bool ParseExfat(const uint8_t* sector, BootSector& boot) {
  const exfat::BootSector& exfatBoot = View<exfat::BootSector>(sector);
  if (memcmp(sector, exfat::JumpAndName, sizeof exfat::JumpAndName) != 0) return false;
  for (const uint8_t byte : exfatBoot.MustBeZero)
    if (byte != 0) return false;  // where FAT keeps its BPB, exFAT must be zero
  const unsigned sectorShift = exfatBoot.BytesPerSectorShift, clusterShift = exfatBoot.SectorsPerClusterShift;
  const unsigned fats = exfatBoot.NumberOfFats;
  if (sectorShift < exfat::LeastSectorShift || sectorShift > exfat::MostSectorShift ||
      clusterShift > exfat::MostClusterShift - sectorShift || (fats != 1 && fats != 2))
    return false;
  if (exfatBoot.RevisionMajor != exfat::Revision) return false;  // file-system revision 1.x
  const uint64_t volumeSectors = Little64(exfatBoot.VolumeLength);
  const uint64_t fatOffset = Little32(exfatBoot.FatOffset), fatLength = Little32(exfatBoot.FatLength);
  const uint64_t heapOffset = Little32(exfatBoot.ClusterHeapOffset), clusters = Little32(exfatBoot.ClusterCount);
  if (volumeSectors < (uint64_t{1} << (exfat::LeastVolumeShift - sectorShift)) || volumeSectors >> 52 != 0)
    return false;
  if (fatOffset < exfat::LeastFatOffset || fatLength == 0 || heapOffset < fatOffset + fatLength * fats) return false;
  if (clusters == 0 || heapOffset + (clusters << clusterShift) > volumeSectors) return false;
  boot = BootSector{};
  boot.System = &ExfatFileSystem;
  boot.BytesPerSector = 1u << sectorShift;
  boot.SerialOffset = SerialOffset;
  boot.Type = "EXFAT   ";
  boot.VolumeSectors = volumeSectors;
  return true;
}

// VolumeFlags and PercentInUse: a driver rewrites them while the volume is mounted, without
// rewriting the checksum.
bool DriverField(unsigned offset) {
  return offset == VolumeFlagsOffset || offset == VolumeFlagsOffset + 1 || offset == PercentInUseOffset;
}

// The driver's fields may differ, and so may the serial.
bool Changeable(unsigned offset) {
  return (offset >= SerialOffset && offset < SerialOffset + 4) || DriverField(offset);
}

bool SameExfatVolume(const uint8_t* first, const uint8_t* now, const BootSector&) {
  for (unsigned offset = 0; offset < BootSectorBytes; ++offset)
    if (!Changeable(offset) && first[offset] != now[offset]) return false;
  return true;
}

// The backup region's boot sector must name the same volume as the main one.
DiskResult CheckExfat(Disk& disk, const VolumeLocation& location, uint64_t availableBytes) {
  const BootSector& boot = location.Boot;
  if (availableBytes != 0 && boot.VolumeSectors > availableBytes / boot.BytesPerSector)
    return DiskError{ErrorKind::Damaged, "not a valid exFAT volume: it is longer than the disk"};
  std::vector<uint8_t> backup;
  if (DiskResult failed = ReadSectors(disk, location, exfat::BackupRegion, 1, backup, "the backup boot sector"))
    return failed->Kind == ErrorKind::InputOutput
               ? failed
               : DiskError{ErrorKind::Damaged, "not a valid exFAT volume: it has no backup boot region"};
  if (!SameExfatVolume(location.Sector, backup.data(), boot) ||
      memcmp(backup.data() + SerialOffset, location.Sector + SerialOffset, 4) != 0)
    return DiskError{ErrorKind::Damaged,
                     "not a valid exFAT volume: the backup boot region is not a copy of the main one"};
  return std::nullopt;
}

// Every byte of the checksummed sectors but VolumeFlags and PercentInUse, which change without
// the checksum being rewritten.
uint32_t BootChecksum(const uint8_t* region, unsigned bytesPerSector) {
  uint32_t checksum = 0;
  for (unsigned index = 0; index < exfat::ChecksummedSectors * bytesPerSector; ++index) {
    if (DriverField(index)) continue;
    checksum = ((checksum & 1) ? 0x80000000u : 0) + (checksum >> 1) + region[index];
  }
  return checksum;
}

bool RegionVerifies(const std::vector<uint8_t>& region, unsigned bytesPerSector) {
  const uint32_t checksum = BootChecksum(region.data(), bytesPerSector);
  const uint8_t* checksumSector = region.data() + exfat::ChecksumSector * bytesPerSector;
  for (unsigned at = 0; at < bytesPerSector; at += sizeof(exfat::ChecksumEntry))
    if (Little32(View<exfat::ChecksumEntry>(checksumSector + at).Checksum) != checksum) return false;
  return true;
}

DiskResult PlanExfatChange(Disk& disk, const VolumeLocation& location, const uint8_t serial[4], ChangePlan& plan) {
  const unsigned bytesPerSector = location.Boot.BytesPerSector;
  plan.Groups.clear();
  // The backup region first.
  for (const uint64_t first : {uint64_t{exfat::BackupRegion}, uint64_t{exfat::MainRegion}}) {
    const char* name = first == exfat::MainRegion ? "the main boot region" : "the backup boot region";
    std::vector<uint8_t> region;
    if (DiskResult failed = ReadSectors(disk, location, first, exfat::RegionSectors, region, name))
      return failed->Kind == ErrorKind::InputOutput
                 ? failed
                 : DiskError{ErrorKind::Damaged, std::string("cannot read ") + name + ": the volume is cut short"};
    if (!SameExfatVolume(location.Sector, region.data(), location.Boot))
      return DiskError{ErrorKind::Refused, std::string("refused: ") + name + " does not name the volume shown"};
    if (!RegionVerifies(region, bytesPerSector))
      return DiskError{ErrorKind::Damaged,
                       std::string("refused: the checksum of ") + name + " does not verify, the volume is damaged"};
    const uint8_t* checksumSector = region.data() + exfat::ChecksumSector * bytesPerSector;
    std::vector<uint8_t> changed = region;
    memcpy(changed.data() + SerialOffset, serial, 4);
    const uint32_t checksum = BootChecksum(changed.data(), bytesPerSector);
    std::vector<uint8_t> newChecksums(bytesPerSector);
    for (unsigned at = 0; at < bytesPerSector; at += sizeof(exfat::ChecksumEntry))
      for (unsigned byte = 0; byte < sizeof(exfat::ChecksumEntry); ++byte)
        newChecksums[at + byte] = static_cast<uint8_t>(checksum >> (8 * byte));
    const uint64_t start = location.Offset + first * bytesPerSector;
    plan.Groups.push_back({
        SerialWrite(start + SerialOffset, region.data() + SerialOffset, serial, std::string(name) + "'s boot sector"),
        ChangeWrite{start + exfat::ChecksumSector * bytesPerSector,
                    std::vector<uint8_t>(checksumSector, checksumSector + bytesPerSector), newChecksums,
                    std::string(name) + "'s checksum sector"},
    });
  }
  return std::nullopt;
}

// The label entry of the root directory, whose clusters are followed through the first FAT, as
// a root directory is always chained; no label entry means no label.
DiskResult ReadExfatLabel(Disk& disk, const VolumeLocation& location, std::string& label) {
  const exfat::BootSector& exfatBoot = View<exfat::BootSector>(location.Sector);
  const uint64_t fatStart = Little32(exfatBoot.FatOffset), heapStart = Little32(exfatBoot.ClusterHeapOffset);
  const uint32_t clusters = Little32(exfatBoot.ClusterCount);
  const unsigned clusterSectors = 1u << exfatBoot.SectorsPerClusterShift;
  const unsigned clusterEntries = clusterSectors * location.Boot.BytesPerSector / exfat::DirectoryEntryBytes;
  label.clear();
  uint32_t cluster = Little32(exfatBoot.FirstClusterOfRootDirectory);
  std::vector<uint8_t> entries;
  for (unsigned read = 0; read < exfat::MostDirectoryEntries; read += clusterEntries) {
    if (cluster < exfat::FirstCluster || cluster - exfat::FirstCluster >= clusters) return std::nullopt;
    const uint64_t first = heapStart + uint64_t{cluster - exfat::FirstCluster} * clusterSectors;
    if (DiskResult failed = ReadSectors(disk, location, first, clusterSectors, entries, "the root directory"))
      return failed;
    for (size_t at = 0; at + exfat::DirectoryEntryBytes <= entries.size(); at += exfat::DirectoryEntryBytes) {
      const exfat::VolumeLabelEntry& entry = View<exfat::VolumeLabelEntry>(entries.data() + at);
      if (entry.EntryType == exfat::EndOfDirectory) return std::nullopt;
      if (entry.EntryType != exfat::VolumeLabelType) continue;
      label = Utf8OfUtf16(entry.VolumeLabel, std::min<unsigned>(entry.CharacterCount, exfat::MostLabelCharacters));
      return std::nullopt;
    }
    uint8_t next[exfat::FatEntryBytes];
    if (DiskResult failed =
            ReadWhole(disk, location.Offset + fatStart * location.Boot.BytesPerSector + uint64_t{cluster} * sizeof next,
                      next, sizeof next, "the FAT"))
      return failed;
    cluster = Little32(next);
  }
  return std::nullopt;
}

}  // namespace

const FileSystem ExfatFileSystem = {ParseExfat, SameExfatVolume, CheckExfat, PlanExfatChange, ReadExfatLabel};
