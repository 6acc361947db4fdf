// SPDX-License-Identifier: MIT
// The FAT boot sector fields the media-ID services need, after checks that keep other file
// systems (exFAT, NTFS, blank or random bytes) from being taken for FAT; and a FAT change: the
// serial in the boot sector, and on FAT32 in its backup copy too.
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

}  // namespace

const FileSystem FatFileSystem = {ParseFat, SameFatVolume, CheckFat, PlanFatChange};
