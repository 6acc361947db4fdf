// SPDX-License-Identifier: MIT
// NTFS: a 64-bit serial in the boot sector, of which DOS-style tools show the low 32 bits; only
// those change. A copy of the boot sector lies just past the sectors the volume counts, and a
// change writes both, the copy first, as FAT32's backup is written. The label is $Volume's name,
// in the MFT.
#include <string.h>

#include "volumes/volumes.h"

namespace {

constexpr unsigned SerialOffset = offsetof(ntfs::BootSector, SerialNumber);

// Where FAT has its BPB counts, NTFS must have zeros; that and the OEM name keep FAT and random
// bytes out.
bool ParseNtfs(const uint8_t* sector, BootSector& boot) {
  const ntfs::BootSector& ntfsBoot = View<ntfs::BootSector>(sector);
  if (memcmp(ntfsBoot.OemId, ntfs::OemId, sizeof ntfs::OemId) != 0) return false;
  const unsigned bytesPerSector = Little16(ntfsBoot.BytesPerSector);
  if (!IsSectorSize(bytesPerSector)) return false;
  // Sectors per cluster: a power of two up to 128, or above that minus the cluster's shift.
  const unsigned code = ntfsBoot.SectorsPerCluster;
  unsigned clusterShift = 0;
  if (code <= ntfs::MostPlainSectorsPerCluster) {
    if (!IsPowerOfTwo(code)) return false;
    while ((1u << clusterShift) < code) ++clusterShift;
  } else {
    clusterShift = ntfs::ShiftCodeBase - code;
    if (clusterShift > ntfs::MostClusterShift) return false;
  }
  if (Little16(ntfsBoot.ReservedSectors) != 0 || ntfsBoot.Fats != 0 || Little16(ntfsBoot.RootEntries) != 0 ||
      Little16(ntfsBoot.TotalSectors16) != 0 || Little16(ntfsBoot.FatSectors16) != 0 ||
      Little32(ntfsBoot.TotalSectors32) != 0)
    return false;
  const uint64_t totalSectors = Little64(ntfsBoot.TotalSectors);
  if (totalSectors == 0 || totalSectors >> 48 != 0) return false;
  const uint64_t clusters = totalSectors >> clusterShift;
  if (Little64(ntfsBoot.MftCluster) >= clusters || Little64(ntfsBoot.MftMirrorCluster) >= clusters) return false;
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
  return memcmp(first, now, SerialOffset) == 0 &&
         memcmp(first + SerialOffset + 4, now + SerialOffset + 4, BootSectorBytes - SerialOffset - 4) == 0;
}

DiskResult CheckNtfs(Disk&, const VolumeLocation& location, uint64_t availableBytes) {
  const BootSector& boot = location.Boot;
  if (availableBytes != 0 && boot.VolumeSectors >= availableBytes / boot.BytesPerSector)
    return DiskError{ErrorKind::Damaged, "not a valid NTFS volume: it is longer than the disk"};
  return std::nullopt;
}

// Without its copy the change is refused: writing the boot sector alone would leave the two
// disagreeing, and the copy is what repairs a damaged boot sector.
DiskResult PlanNtfsChange(Disk& disk, const VolumeLocation& location, const uint8_t serial[4], ChangePlan& plan) {
  const BootSector& boot = location.Boot;
  std::vector<uint8_t> backup;
  if (DiskResult failed = ReadSectors(disk, location, boot.VolumeSectors, 1, backup, "the backup boot sector"))
    return failed->Kind == ErrorKind::InputOutput
               ? failed
               : DiskError{ErrorKind::Refused, "refused: the backup boot sector past the volume's end is missing"};
  if (!SameNtfsVolume(location.Sector, backup.data(), boot) ||
      memcmp(backup.data() + SerialOffset, location.Sector + SerialOffset, 4) != 0)
    return DiskError{ErrorKind::Refused, "refused: the backup boot sector is not a copy of the boot sector"};
  const uint8_t* before = location.Sector + SerialOffset;
  plan.Groups = {{
      SerialWrite(location.Offset + boot.VolumeSectors * boot.BytesPerSector + SerialOffset, before, serial,
                  "the backup boot sector"),
      SerialWrite(location.Offset + SerialOffset, before, serial, "the boot sector"),
  }};
  return std::nullopt;
}

// The cluster's size as the boot sector codes it, already checked by ParseNtfs.
uint64_t ClusterBytes(const ntfs::BootSector& ntfsBoot) {
  const unsigned code = ntfsBoot.SectorsPerCluster;
  const uint64_t sectors =
      code <= ntfs::MostPlainSectorsPerCluster ? code : uint64_t{1} << (ntfs::ShiftCodeBase - code);
  return Little16(ntfsBoot.BytesPerSector) * sectors;
}

// The $VOLUME_NAME attribute of $Volume, the MFT's record 3, with its update sequence put back.
DiskResult ReadNtfsLabel(Disk& disk, const VolumeLocation& location, std::string& label) {
  const ntfs::BootSector& ntfsBoot = View<ntfs::BootSector>(location.Sector);
  const uint64_t clusterBytes = ClusterBytes(ntfsBoot);
  const uint8_t code = ntfsBoot.ClustersPerMftRecord;
  const unsigned negative = 256u - code;
  const uint64_t recordBytes = code <= ntfs::MostPlainClustersPerRecord ? code * clusterBytes
                               : negative < 32                          ? uint64_t{1} << negative
                                                                        : 0;
  if (recordBytes < ntfs::LeastRecordBytes || recordBytes > ntfs::MostRecordBytes ||
      recordBytes % ntfs::UpdateSequenceStride != 0)
    return DiskError{ErrorKind::Damaged, "the MFT's record size is not one NTFS allows"};
  std::vector<uint8_t> record(recordBytes);
  const uint64_t at = location.Offset + Little64(ntfsBoot.MftCluster) * clusterBytes + ntfs::VolumeRecord * recordBytes;
  if (DiskResult failed = ReadWhole(disk, at, record.data(), record.size(), "the MFT's $Volume record")) return failed;
  const DiskError damaged{ErrorKind::Damaged, "the MFT's $Volume record is damaged"};
  const ntfs::FileRecordHeader& header = View<ntfs::FileRecordHeader>(record.data());
  if (memcmp(header.Magic, ntfs::FileRecordMagic, sizeof header.Magic) != 0) return damaged;
  const size_t sequence = Little16(header.UpdateSequenceOffset), count = Little16(header.UpdateSequenceCount);
  if (count != recordBytes / ntfs::UpdateSequenceStride + 1 || sequence + 2 * count > recordBytes) return damaged;
  for (size_t block = 1; block < count; ++block) {
    uint8_t* end = record.data() + block * ntfs::UpdateSequenceStride - 2;
    if (memcmp(end, record.data() + sequence, 2) != 0) return damaged;
    memcpy(end, record.data() + sequence + 2 * block, 2);
  }
  label.clear();
  for (size_t offset = Little16(header.FirstAttribute);
       offset + sizeof(ntfs::ResidentAttributeHeader) <= recordBytes;) {
    const ntfs::ResidentAttributeHeader& attribute = View<ntfs::ResidentAttributeHeader>(record.data() + offset);
    const uint32_t type = Little32(attribute.Type), length = Little32(attribute.Length);
    if (type == ntfs::EndOfAttributes) return std::nullopt;
    if (length < sizeof attribute || length > recordBytes - offset) return damaged;
    if (type == ntfs::VolumeNameType && attribute.NonResident == 0) {
      const uint32_t valueLength = Little32(attribute.ValueLength), valueOffset = Little16(attribute.ValueOffset);
      if (valueOffset > length || valueLength > length - valueOffset) return damaged;
      label = Utf8OfUtf16(record.data() + offset + valueOffset, valueLength / 2);
      return std::nullopt;
    }
    offset += length;
  }
  return damaged;
}

}  // namespace

const FileSystem NtfsFileSystem = {ParseNtfs, SameNtfsVolume, CheckNtfs, PlanNtfsChange, ReadNtfsLabel};
