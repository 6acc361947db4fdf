// SPDX-License-Identifier: MIT
// Finding the volume a drive letter stands for, once per run: the whole disk, or the partition
// its table leads to, and whatever else the volume's file system needs to be taken.
#include "volumes/volumes.h"

namespace {

// A disk with no table: its boot sector, and whatever else its file system needs to be taken.
// A sector that is no boot sector of ours (an I/O failure aside) means the disk holds neither.
DiskResult BareVolume(Disk& disk, VolumeLocation& location, const PartitionTable& table) {
  if (DiskResult failed = ReadBootSectorAt(disk, 0, location, table.FirstSectorRead ? table.FirstSector : nullptr))
    return failed->Kind == ErrorKind::InputOutput
               ? failed
               : DiskError{ErrorKind::NotThisFileSystem, "no FAT, exFAT or NTFS volume and no partition table"};
  const FileSystem& system = *location.Boot.System;
  return system.Check == nullptr ? std::nullopt : system.Check(disk, location, disk.Bytes());
}

// A partition holds a volume of ours only where it lies on the disk and the volume inside it,
// in sectors no smaller than the disk's: the kernel's file systems mount no other (a larger
// sector is theirs to choose, a smaller one they refuse).
DiskResult VolumeInPartition(Disk& disk, const PartitionTable& table, const Partition& partition,
                             VolumeLocation& location) {
  if (!partition.Unusable.empty()) return DiskError{ErrorKind::Damaged, partition.Unusable};
  if (partition.FirstSector >> 48 != 0 || partition.Sectors >> 48 != 0)
    return DiskError{ErrorKind::Damaged, "it lies past the end of the disk"};
  const uint64_t diskBytes = disk.Bytes();
  const uint64_t start = partition.FirstSector * table.SectorSize, bytes = partition.Sectors * table.SectorSize;
  if (diskBytes != 0 && (start >= diskBytes || bytes > diskBytes - start))
    return DiskError{ErrorKind::Damaged, "it lies past the end of the disk"};
  if (DiskResult failed = ReadBootSectorAt(disk, start, location)) return failed;
  const unsigned volumeSectorSize = location.Boot.BytesPerSector;
  if (volumeSectorSize % table.SectorSize != 0)
    return DiskError{ErrorKind::Refused, "its volume's sectors are " + std::to_string(volumeSectorSize) +
                                             " bytes, smaller than the disk's " + std::to_string(table.SectorSize)};
  if (location.Boot.VolumeSectors * volumeSectorSize > bytes)
    return DiskError{ErrorKind::Damaged, "its volume is longer than the partition"};
  const FileSystem& system = *location.Boot.System;
  return system.Check == nullptr ? std::nullopt : system.Check(disk, location, bytes);
}

// What a disk's table held, for a refusal that lets the user see why nothing was taken; where
// nothing was, why each partition the table's rules put out of use is.
std::string Described(const PartitionTable& table, bool whyUnusable = false) {
  std::string text = table.Kind == PartitionTable::Gpt ? "GPT disk" : "MBR disk";
  if (table.Partitions.empty()) return text + " with no partitions";
  for (size_t index = 0; index < table.Partitions.size(); ++index) {
    const Partition& partition = table.Partitions[index];
    text += (index == 0 ? ", " : "; ") + std::string("partition ") + std::to_string(partition.Slot) + " type " +
            partition.Type;
    if (whyUnusable && !partition.Unusable.empty()) text += ": " + partition.Unusable;
  }
  return text;
}

}  // namespace

DiskResult LocateVolume(Disk& disk, unsigned partition, VolumeLocation& location) {
  PartitionTable table;
  if (DiskResult failed = ReadPartitionTable(disk, table)) return failed;
  if (table.Kind == PartitionTable::None) {
    if (partition != 0)
      return DiskError{ErrorKind::NotThisFileSystem,
                       "holds no partition table, so it has no partition " + std::to_string(partition)};
    return BareVolume(disk, location, table);
  }
  bool slotFound = false;
  for (const Partition& candidate : table.Partitions) {
    if (partition != 0 && candidate.Slot != partition) continue;
    slotFound = true;
    DiskResult result = VolumeInPartition(disk, table, candidate, location);
    // An I/O failure is the answer; a partition that merely holds something else is not.
    if (!result || result->Kind == ErrorKind::InputOutput) return result;
    // A named partition that holds a volume we do not serve says why.
    if (partition != 0 && result->Kind != ErrorKind::NotThisFileSystem)
      return DiskError{result->Kind,
                       "partition " + std::to_string(partition) + ": " + result->Step + " (" + Described(table) + ")"};
  }
  if (partition != 0 && !slotFound) {
    return DiskError{ErrorKind::NotThisFileSystem,
                     "partition " + std::to_string(partition) + " is empty (" + Described(table) + ")"};
  }
  if (partition != 0)
    return DiskError{ErrorKind::NotThisFileSystem, "no FAT, exFAT or NTFS volume in partition " +
                                                       std::to_string(partition) + " (" + Described(table) + ")"};
  return DiskError{ErrorKind::NotThisFileSystem, "no FAT, exFAT or NTFS volume (" + Described(table, true) + ")"};
}
