// SPDX-License-Identifier: MIT
// The FAT boot sector fields the media-ID services need, after checks that keep other file
// systems (exFAT, NTFS, blank or random bytes) from being taken for FAT; and a FAT change: the
// serial in the boot sector, and on FAT32 in its backup copy too; the label, from the root
// directory.
#include <string.h>

#include <algorithm>

#include "volumes/volumes.h"

namespace {

uint32_t TotalSectors(const fat::BiosParameterBlock& bpb) {
  return Little16(bpb.TotalSectors16) != 0 ? Little16(bpb.TotalSectors16) : Little32(bpb.TotalSectors32);
}

// Only needed where signature 28h leaves the type field out; thresholds as FAT defines them.
const char* TypeByClusterCount(const fat::BiosParameterBlock& bpb, unsigned fatSectors) {
  const unsigned bytesPerSector = Little16(bpb.BytesPerSector);
  const unsigned rootSectors =
      (Little16(bpb.RootEntries) * fat::DirectoryEntryBytes + bytesPerSector - 1) / bytesPerSector;
  const uint32_t totalSectors = TotalSectors(bpb);
  const uint64_t overhead = Little16(bpb.ReservedSectors) + uint64_t{bpb.Fats} * fatSectors + rootSectors;
  const uint64_t clusters = totalSectors > overhead ? (totalSectors - overhead) / bpb.SectorsPerCluster : 0;
  if (clusters < fat::LeastFat16Clusters) return "FAT12   ";
  if (clusters < fat::LeastFat32Clusters) return "FAT16   ";
  return "FAT32   ";
}

// A FAT12/16/32 boot sector with an extended signature.
bool ParseFat(const uint8_t* sector, BootSector& boot) {
  const fat::BiosParameterBlock& bpb = View<fat::BiosParameterBlock>(sector);
  if (bpb.Jump[0] != fat::ShortJump && bpb.Jump[0] != fat::NearJump) return false;
  const unsigned bytesPerSector = Little16(bpb.BytesPerSector);
  if (!IsSectorSize(bytesPerSector)) return false;
  if (!IsPowerOfTwo(bpb.SectorsPerCluster) || Little16(bpb.ReservedSectors) == 0 || bpb.Fats == 0) return false;
  if (TotalSectors(bpb) == 0) return false;

  const unsigned fatSectors16 = Little16(bpb.FatSectors16);
  const fat::Fat32BootSector& fat32 = View<fat::Fat32BootSector>(sector);
  boot.Fat32 = fatSectors16 == 0;
  if (boot.Fat32 && (Little32(fat32.FatSectors32) == 0 || Little16(bpb.RootEntries) != 0)) return false;
  if (!boot.Fat32 && Little16(bpb.RootEntries) == 0) return false;

  if (!fat::HasExtendedBootRecord(sector)) return false;
  const unsigned extended = fat::ExtendedRecordOffset(sector);
  const fat::ExtendedBootRecord& record = View<fat::ExtendedBootRecord>(sector + extended);
  const bool named = record.Signature == fat::ExtendedSignature;
  boot.System = &FatFileSystem;
  boot.BytesPerSector = bytesPerSector;
  boot.SerialOffset = extended + offsetof(fat::ExtendedBootRecord, SerialNumber);
  boot.LabelOffset = named ? extended + offsetof(fat::ExtendedBootRecord, VolumeLabel) : 0;
  boot.TypeOffset = named ? extended + offsetof(fat::ExtendedBootRecord, FileSystemType) : 0;
  boot.Type = boot.Fat32 ? "FAT32   " : TypeByClusterCount(bpb, fatSectors16);
  boot.VolumeSectors = TotalSectors(bpb);
  // Only the boot sector says there is no backup; one it puts where none can be is the change's
  // to refuse.
  const unsigned backup = boot.Fat32 ? Little16(fat32.BackupBootSector) : 0;
  boot.BackupSector = backup == fat::NoBackupSector ? 0 : backup;
  return true;
}

// Every field but the serial and dirty flags.
bool SameFatVolume(const uint8_t* first, const uint8_t* now, const BootSector& boot) {
  // The extended record: drive number, dirty flags (which a driver sets while it has the volume
  // mounted), signature, serial, then label and type where the signature is 29h.
  const unsigned extended = boot.SerialOffset - offsetof(fat::ExtendedBootRecord, SerialNumber);
  const unsigned flags = extended + offsetof(fat::ExtendedBootRecord, Flags);
  const unsigned end =
      boot.LabelOffset != 0 ? boot.TypeOffset + sizeof(fat::ExtendedBootRecord::FileSystemType) : boot.SerialOffset;
  for (unsigned offset = offsetof(fat::BiosParameterBlock, OemName); offset < end; ++offset) {
    const bool mayChange = offset == flags || (offset >= boot.SerialOffset && offset < boot.SerialOffset + 4);
    if (!mayChange && first[offset] != now[offset]) return false;
  }
  const uint8_t* firstSignature = View<BootSignatureField>(first).Signature;
  const uint8_t* nowSignature = View<BootSignatureField>(now).Signature;
  return firstSignature[0] == nowSignature[0] && firstSignature[1] == nowSignature[1];
}

// The backup goes first: should the main copy then fail, the volume still reads as before. A
// backup that cannot be read whole fails the change, since the main copy alone would leave the
// two disagreeing; a sector that reads whole and holds no boot sector is no backup, and is left
// alone.
DiskResult PlanFatChange(Disk& disk, const VolumeLocation& location, const uint8_t serial[4], ChangePlan& plan) {
  const BootSector& boot = location.Boot;
  std::vector<ChangeWrite> writes;
  if (boot.Fat32 && boot.BackupSector != 0) {
    const unsigned reserved = Little16(View<fat::BiosParameterBlock>(location.Sector).ReservedSectors);
    if (boot.BackupSector >= reserved)
      return DiskError{ErrorKind::Damaged, "refused: the boot sector puts its backup in sector " +
                                               std::to_string(boot.BackupSector) + ", past its " +
                                               std::to_string(reserved) + " reserved sectors"};
    std::vector<uint8_t> backup;
    if (DiskResult failed = ReadSectors(disk, location, boot.BackupSector, 1, backup, "the backup boot sector"))
      return failed;
    BootSector parsed;
    if (ParseBootSector(backup.data(), parsed) == &FatFileSystem && parsed.SerialOffset == boot.SerialOffset)
      writes.push_back(
          SerialWrite(location.Offset + uint64_t{boot.BackupSector} * boot.BytesPerSector + boot.SerialOffset,
                      backup.data() + boot.SerialOffset, serial, "the backup boot sector"));
  }
  writes.push_back(
      SerialWrite(location.Offset + boot.SerialOffset, location.Sector + boot.SerialOffset, serial, "the boot sector"));
  plan.Groups = {writes};
  return std::nullopt;
}

// As exFAT and NTFS: a volume that claims more sectors than its disk or partition holds is cut
// short, or no FAT volume at all.
DiskResult CheckFat(Disk&, const VolumeLocation& location, uint64_t availableBytes) {
  const BootSector& boot = location.Boot;
  if (availableBytes != 0 && boot.VolumeSectors > availableBytes / boot.BytesPerSector)
    return DiskError{ErrorKind::Damaged, "not a valid FAT volume: it is longer than the disk"};
  return std::nullopt;
}

// The label with its trailing blanks dropped; "NO NAME" is the label of a volume without one.
std::string Trimmed(const uint8_t* name) {
  if (memcmp(name, fat::NoName, sizeof fat::NoName) == 0) return "";
  size_t length = sizeof fat::NoName;
  while (length > 0 && name[length - 1] == ' ') --length;
  std::string label(reinterpret_cast<const char*>(name), length);
  if (!label.empty() && static_cast<uint8_t>(label[0]) == fat::StoredE5)
    label[0] = static_cast<char>(fat::DeletedEntry);
  return label;
}

// The label entry among a run of directory entries; false once the directory ends there.
bool FindLabelEntry(const std::vector<uint8_t>& entries, std::optional<std::string>& found) {
  for (size_t at = 0; at + fat::DirectoryEntryBytes <= entries.size(); at += fat::DirectoryEntryBytes) {
    const fat::DirectoryEntry& entry = View<fat::DirectoryEntry>(entries.data() + at);
    if (entry.Name[0] == fat::EndOfDirectory) return false;
    if (entry.Name[0] == fat::DeletedEntry || (entry.Attributes & fat::LongNameAttributes) == fat::LongNameAttributes)
      continue;
    if (Little16(entry.FirstClusterHigh) != 0 || Little16(entry.FirstClusterLow) != 0) continue;
    if ((entry.Attributes & (fat::VolumeIdAttribute | fat::DirectoryAttribute)) == fat::VolumeIdAttribute) {
      found = Trimmed(entry.Name);
      return false;
    }
  }
  return true;
}

// The root directory's label entry, as DOS's LABEL writes it, else the boot sector's copy. The
// FAT12/16 root lies after the FATs; FAT32's is a cluster chain, followed through the first FAT.
DiskResult ReadFatLabel(Disk& disk, const VolumeLocation& location, std::string& label) {
  const BootSector& boot = location.Boot;
  const fat::BiosParameterBlock& bpb = View<fat::BiosParameterBlock>(location.Sector);
  const uint64_t reserved = Little16(bpb.ReservedSectors);
  const uint64_t fatSectors =
      boot.Fat32 ? Little32(View<fat::Fat32BootSector>(location.Sector).FatSectors32) : Little16(bpb.FatSectors16);
  const uint64_t rootStart = reserved + bpb.Fats * fatSectors;
  std::optional<std::string> found;
  std::vector<uint8_t> entries;
  if (!boot.Fat32) {
    const unsigned rootSectors =
        (Little16(bpb.RootEntries) * fat::DirectoryEntryBytes + boot.BytesPerSector - 1) / boot.BytesPerSector;
    if (DiskResult failed = ReadSectors(disk, location, rootStart, rootSectors, entries, "the root directory"))
      return failed;
    FindLabelEntry(entries, found);
  } else {
    const uint64_t clusters =
        (boot.VolumeSectors - std::min<uint64_t>(boot.VolumeSectors, rootStart)) / bpb.SectorsPerCluster;
    const unsigned clusterEntries = bpb.SectorsPerCluster * boot.BytesPerSector / fat::DirectoryEntryBytes;
    uint32_t cluster = Little32(View<fat::Fat32BootSector>(location.Sector).RootCluster) & fat::Fat32ClusterMask;
    for (unsigned read = 0; read < fat::MostDirectoryEntries; read += clusterEntries) {
      if (cluster < fat::FirstDataCluster || cluster - fat::FirstDataCluster >= clusters) break;
      const uint64_t first = rootStart + uint64_t{cluster - fat::FirstDataCluster} * bpb.SectorsPerCluster;
      if (DiskResult failed = ReadSectors(disk, location, first, bpb.SectorsPerCluster, entries, "the root directory"))
        return failed;
      if (!FindLabelEntry(entries, found)) break;
      uint8_t next[4];
      if (DiskResult failed = ReadWhole(disk, location.Offset + reserved * boot.BytesPerSector + uint64_t{cluster} * 4,
                                        next, sizeof next, "the FAT"))
        return failed;
      cluster = Little32(next) & fat::Fat32ClusterMask;
      if (cluster >= fat::Fat32EndOfChain) break;
    }
  }
  label = found ? *found : boot.LabelOffset != 0 ? Trimmed(location.Sector + boot.LabelOffset) : "";
  return std::nullopt;
}

}  // namespace

const FileSystem FatFileSystem = {ParseFat, SameFatVolume, CheckFat, PlanFatChange, ReadFatLabel};
