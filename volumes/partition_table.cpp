// SPDX-License-Identifier: MIT
// A drive is a bare FAT volume, or one partition of a whole-disk image or device with an MBR or
// GPT table, as a PC emulator would see the disk. A valid table wins over a boot sector that
// parses as FAT: mkfs.fat over a whole stick, then a table written over it, leaves both, and
// the OS mounts the partition. The sector size the table counts in comes from the disk, never
// from what a partition holds: a block device's logical sector size; on an image, 512 for an
// MBR (as a loop device attached without -b reads it) and, for a GPT, whichever of 512 and 4096
// puts a sound header in sector 1. A GPT is checked as the kernel checks it, and its backup at
// the disk's last sector stands in for a damaged primary; with neither sound there is no table
// to believe, and the disk is refused. Limit: logical partitions inside an extended one are not
// searched.
#include <stdio.h>
#include <string.h>

#include "volumes/volumes.h"

namespace {

// CRC-32 as GPT uses it (IEEE 802.3, reflected), eight bytes a step from tables made at compile
// time: the entry array, 16 KiB, is checked on every run, and a byte a step cost it 28 us.
struct CrcTables {
  uint32_t Entries[8][256];
};
constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0);
    tables.Entries[0][byte] = crc;
  }
  for (unsigned table = 1; table < 8; ++table)
    for (uint32_t byte = 0; byte < 256; ++byte) {
      const uint32_t previous = tables.Entries[table - 1][byte];
      tables.Entries[table][byte] = (previous >> 8) ^ tables.Entries[0][previous & 0xFF];
    }
  return tables;
}
constexpr CrcTables Crc = MakeCrcTables();

uint32_t Crc32(const uint8_t* bytes, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  size_t index = 0;
  for (; index + 8 <= size; index += 8) {
    const uint32_t low = crc ^ Little32(bytes + index), high = Little32(bytes + index + 4);
    crc = Crc.Entries[7][low & 0xFF] ^ Crc.Entries[6][(low >> 8) & 0xFF] ^ Crc.Entries[5][(low >> 16) & 0xFF] ^
          Crc.Entries[4][low >> 24] ^ Crc.Entries[3][high & 0xFF] ^ Crc.Entries[2][(high >> 8) & 0xFF] ^
          Crc.Entries[1][(high >> 16) & 0xFF] ^ Crc.Entries[0][high >> 24];
  }
  for (; index < size; ++index) crc = (crc >> 8) ^ Crc.Entries[0][(crc ^ bytes[index]) & 0xFF];
  return ~crc;
}

// A GPT type GUID as tools print it: the first three groups are stored least significant first.
std::string GuidText(const uint8_t* bytes) {
  const gpt::Guid& guid = View<gpt::Guid>(bytes);
  const uint8_t* tail = guid.Data4;
  char text[37];
  snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Little32(guid.Data1),
           Little16(guid.Data2), Little16(guid.Data3), tail[0], tail[1], tail[2], tail[3], tail[4], tail[5], tail[6],
           tail[7]);
  return text;
}

// A GPT header and its entry array, as read.
struct GptRead {
  std::vector<uint8_t> Header, Entries;
};

// Why the header in sector lba is not one the kernel would take, or nothing when it is; the
// checks are its own, in its order. lastLba is the disk's last sector, 0 when unknown. No header
// there at all is NotThisFileSystem, a header that fails a check Damaged.
DiskResult CheckGptAt(Disk& disk, unsigned sectorSize, uint64_t lba, uint64_t lastLba, GptRead& gpt) {
  gpt.Header.assign(sectorSize, 0);
  const DiskResult unread = ReadWhole(disk, lba * sectorSize, gpt.Header.data(), sectorSize, "the GPT header");
  if (unread && unread->Kind == ErrorKind::InputOutput) return unread;
  const gpt::Header& header = View<gpt::Header>(gpt.Header.data());
  if (unread || memcmp(header.Signature, gpt::Signature, sizeof gpt::Signature) != 0)
    return DiskError{ErrorKind::NotThisFileSystem, "no header"};
  const uint32_t headerSize = Little32(header.HeaderSize);
  if (headerSize < sizeof(gpt::Header) || headerSize > sectorSize)
    return DiskError{ErrorKind::Damaged, "header size wrong"};
  std::vector<uint8_t> zeroed(gpt.Header.data(), gpt.Header.data() + headerSize);
  memset(zeroed.data() + offsetof(gpt::Header, HeaderCrc), 0, sizeof header.HeaderCrc);
  if (Crc32(zeroed.data(), zeroed.size()) != Little32(header.HeaderCrc))
    return DiskError{ErrorKind::Damaged, "header CRC wrong"};
  if (Little64(header.MyLba) != lba) return DiskError{ErrorKind::Damaged, "header not in its own sector"};
  const uint64_t firstUsable = Little64(header.FirstUsableLba), lastUsable = Little64(header.LastUsableLba);
  if (lastUsable < firstUsable || (lastLba != 0 && lastUsable > lastLba))
    return DiskError{ErrorKind::Damaged, "usable sectors not on the disk"};
  const uint32_t count = Little32(header.EntryCount);
  if (Little32(header.EntrySize) != sizeof(gpt::Entry) || count > MostPartitionSlots)
    return DiskError{ErrorKind::Damaged, "entries not of a size read"};
  const uint64_t entriesLba = Little64(header.EntriesLba);
  const uint64_t entrySectors = (uint64_t{count} * sizeof(gpt::Entry) + sectorSize - 1) / sectorSize;
  if (entriesLba >> 48 != 0 || (lastLba != 0 && entriesLba + entrySectors > lastLba + 1))
    return DiskError{ErrorKind::Damaged, "entries past the end"};
  gpt.Entries.assign(size_t{count} * sizeof(gpt::Entry), 0);
  if (DiskResult failed =
          ReadWhole(disk, entriesLba * sectorSize, gpt.Entries.data(), gpt.Entries.size(), "the GPT entries"))
    return failed->Kind == ErrorKind::InputOutput ? failed : DiskError{ErrorKind::Damaged, "entries past the end"};
  if (Crc32(gpt.Entries.data(), gpt.Entries.size()) != Little32(header.EntriesCrc))
    return DiskError{ErrorKind::Damaged, "entry array CRC wrong"};
  return std::nullopt;
}

// The partitions of a sound GPT; one outside the usable sectors is listed but served by nobody.
void TakeGpt(const GptRead& gpt, unsigned sectorSize, PartitionTable& table) {
  table.SectorSize = sectorSize;
  const gpt::Header& header = View<gpt::Header>(gpt.Header.data());
  const uint64_t firstUsable = Little64(header.FirstUsableLba), lastUsable = Little64(header.LastUsableLba);
  static const uint8_t unused[sizeof(gpt::Entry::TypeGuid)] = {};
  for (size_t at = 0; at + sizeof(gpt::Entry) <= gpt.Entries.size(); at += sizeof(gpt::Entry)) {
    const gpt::Entry& entry = View<gpt::Entry>(gpt.Entries.data() + at);
    if (memcmp(entry.TypeGuid, unused, sizeof unused) == 0) continue;
    const uint64_t first = Little64(entry.FirstLba), last = Little64(entry.LastLba);
    Partition partition{static_cast<unsigned>(at / sizeof(gpt::Entry) + 1), first, last >= first ? last - first + 1 : 0,
                        GuidText(entry.TypeGuid), ""};
    if (last < first) {
      partition.Unusable = "it ends before it starts";
    } else if (first < firstUsable || last > lastUsable) {
      partition.Unusable = "it lies outside the GPT's usable sectors";
    }
    table.Partitions.push_back(partition);
  }
}

// The primary header in sector 1, else the backup in the disk's last sector. An image tries
// both sector sizes a GPT is written in; a device has its own.
DiskResult ReadGpt(Disk& disk, PartitionTable& table) {
  const uint64_t diskBytes = disk.Bytes();
  std::vector<unsigned> sectorSizes = {BootSectorBytes, MostSectorBytes};
  if (disk.SectorSize() != 0) sectorSizes = {disk.SectorSize()};
  std::string why[2];
  bool headerFound[2] = {false, false};
  GptRead gpt;
  for (const int backup : {0, 1}) {
    for (const unsigned sectorSize : sectorSizes) {
      const uint64_t lastLba = diskBytes / sectorSize > 0 ? diskBytes / sectorSize - 1 : 0;
      // Without the disk's size there is no last sector to look in.
      if (backup && lastLba < 2) continue;
      const DiskResult failed = CheckGptAt(disk, sectorSize, backup ? lastLba : gpt::PrimaryLba, lastLba, gpt);
      if (!failed) {
        TakeGpt(gpt, sectorSize, table);
        return std::nullopt;
      }
      if (failed->Kind == ErrorKind::InputOutput) return failed;
      // The size at which a header is there at all says more than the one where none is.
      if (!headerFound[backup]) {
        why[backup] = failed->Step;
        headerFound[backup] = failed->Kind != ErrorKind::NotThisFileSystem;
      }
    }
  }
  if (why[1].empty()) why[1] = "the disk's size is unknown";
  return DiskError{ErrorKind::Damaged, "no usable GPT (primary: " + why[0] + "; backup: " + why[1] + ")"};
}

// The kernel's test: every boot indicator 0 or 80h. Ours adds what a volume needs to be found
// at all: some slot in use, and each one used starting past the table. Where an entry ends is
// its own business: one past the end of the disk is unusable, and hides no other.
bool SaneMbr(const mbr::Sector& sector) {
  bool used = false;
  for (const mbr::Entry& entry : sector.Entries) {
    if (entry.BootIndicator != mbr::Inactive && entry.BootIndicator != mbr::Active) return false;
    if (entry.Type == 0) continue;
    if (Little32(entry.FirstLba) == 0 || Little32(entry.Sectors) == 0) return false;
    used = true;
  }
  return used;
}

}  // namespace

DiskResult ReadPartitionTable(Disk& disk, PartitionTable& table) {
  table = PartitionTable{};
  // A disk too small to hold sector 0 holds no table, and no volume either.
  const DiskResult unread = ReadWhole(disk, 0, table.FirstSector, sizeof table.FirstSector, "sector 0");
  if (unread && unread->Kind == ErrorKind::InputOutput) return unread;
  table.FirstSectorRead = !unread;
  if (!table.FirstSectorRead || !HasBootSignature(table.FirstSector)) return std::nullopt;
  const mbr::Sector& sector = View<mbr::Sector>(table.FirstSector);
  for (const mbr::Entry& entry : sector.Entries) {
    if (entry.Type != mbr::ProtectiveType) continue;
    table.Kind = PartitionTable::Gpt;
    return ReadGpt(disk, table);
  }
  const unsigned mbrSectorSize = disk.SectorSize() != 0 ? disk.SectorSize() : BootSectorBytes;
  if (!SaneMbr(sector)) return std::nullopt;
  PartitionTable mbrTable = table;
  mbrTable.Kind = PartitionTable::Mbr;
  mbrTable.SectorSize = mbrSectorSize;
  const uint64_t diskBytes = disk.Bytes();
  bool anyOnTheDisk = false;
  for (unsigned slot = 0; slot < mbr::EntryCount; ++slot) {
    const mbr::Entry& entry = sector.Entries[slot];
    if (entry.Type == 0) continue;
    char type[4];
    snprintf(type, sizeof type, "%02Xh", entry.Type);
    Partition partition{slot + 1, Little32(entry.FirstLba), Little32(entry.Sectors), type, ""};
    if (diskBytes != 0 && (partition.FirstSector + partition.Sectors) * mbrSectorSize > diskBytes)
      partition.Unusable = "it lies past the end of the disk";
    anyOnTheDisk = anyOnTheDisk || partition.Unusable.empty();
    mbrTable.Partitions.push_back(partition);
  }
  // Boot code whose bytes only look like entries, none of them on the disk, in the boot sector
  // of a volume of ours: the disk is that volume, with no table.
  BootSector boot;
  if (!anyOnTheDisk && ParseBootSector(table.FirstSector, boot) != nullptr) return std::nullopt;
  table = mbrTable;
  return std::nullopt;
}
