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
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/host/disk/disk.h"
#include "platform/host/disk/system_calls.h"

namespace {

// The fields of the structures read here, as offsets from each one's first byte.
namespace GptHeader {
constexpr unsigned Signature = 0, HeaderSize = 12, HeaderCrc = 16, MyLba = 24, FirstUsableLba = 40, LastUsableLba = 48,
                   EntriesLba = 72, EntryCount = 80, EntrySize = 84, EntriesCrc = 88;
// The fields up to EntriesCrc; a header may be longer, up to its sector.
constexpr unsigned LeastSize = 92;
}  // namespace GptHeader
namespace GptEntry {
constexpr unsigned TypeGuid = 0, FirstLba = 32, LastLba = 40;
// The only entry size the kernel reads.
constexpr unsigned Size = 128;
}  // namespace GptEntry
namespace MbrEntry {
constexpr unsigned BootIndicator = 0, Type = 4, FirstLba = 8, Sectors = 12;
// Four entries of 16 bytes from byte 446 of sector 0.
constexpr unsigned First = 446, Size = 16, Count = 4;
}  // namespace MbrEntry
constexpr unsigned BootSignature = 510;
constexpr uint8_t ProtectiveType = 0xEE;

// GPT tables of up to this many entries (2 MiB) are read; real ones have 128.
constexpr uint32_t MostGptEntries = 16384;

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
std::string GuidText(const uint8_t* guid) {
  char text[37];
  snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Little32(guid), Little16(guid + 4),
           Little16(guid + 6), guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
  return text;
}

// A GPT header and its entry array, as read.
struct GptRead {
  std::vector<uint8_t> Header, Entries;
};

// Why the header in sector lba is not one the kernel would take, or nothing when it is; the
// checks are its own, in its order. lastLba is the disk's last sector, 0 when unknown.
DiskResult CheckGptAt(int descriptor, unsigned sectorSize, uint64_t lba, uint64_t lastLba, GptRead& gpt) {
  using namespace GptHeader;
  gpt.Header.assign(sectorSize, 0);
  const ssize_t got = ReadFully(descriptor, gpt.Header.data(), sectorSize, static_cast<off_t>(lba * sectorSize));
  if (got < 0) return FailedStep("cannot read the GPT header");
  const uint8_t* header = gpt.Header.data();
  if (got != static_cast<ssize_t>(sectorSize) || memcmp(header + Signature, "EFI PART", 8) != 0)
    return DiskError{"no header"};
  const uint32_t headerSize = Little32(header + HeaderSize);
  if (headerSize < LeastSize || headerSize > sectorSize) return DiskError{"header size wrong"};
  std::vector<uint8_t> zeroed(header, header + headerSize);
  memset(zeroed.data() + HeaderCrc, 0, 4);
  if (Crc32(zeroed.data(), zeroed.size()) != Little32(header + HeaderCrc)) return DiskError{"header CRC wrong"};
  if (Little64(header + MyLba) != lba) return DiskError{"header not in its own sector"};
  const uint64_t firstUsable = Little64(header + FirstUsableLba), lastUsable = Little64(header + LastUsableLba);
  if (lastUsable < firstUsable || (lastLba != 0 && lastUsable > lastLba))
    return DiskError{"usable sectors not on the disk"};
  const uint32_t count = Little32(header + EntryCount);
  if (Little32(header + EntrySize) != GptEntry::Size || count > MostGptEntries)
    return DiskError{"entries not of a size read"};
  const uint64_t entriesLba = Little64(header + EntriesLba);
  const uint64_t entrySectors = (uint64_t{count} * GptEntry::Size + sectorSize - 1) / sectorSize;
  if (entriesLba >> 48 != 0 || (lastLba != 0 && entriesLba + entrySectors > lastLba + 1))
    return DiskError{"entries past the end"};
  gpt.Entries.assign(size_t{count} * GptEntry::Size, 0);
  const ssize_t read =
      ReadFully(descriptor, gpt.Entries.data(), gpt.Entries.size(), static_cast<off_t>(entriesLba * sectorSize));
  if (read < 0) return FailedStep("cannot read the GPT entries");
  if (read != static_cast<ssize_t>(gpt.Entries.size())) return DiskError{"entries past the end"};
  if (Crc32(gpt.Entries.data(), gpt.Entries.size()) != Little32(header + EntriesCrc))
    return DiskError{"entry array CRC wrong"};
  return std::nullopt;
}

// The partitions of a sound GPT; one outside the usable sectors is listed but served by nobody.
void TakeGpt(const GptRead& gpt, unsigned sectorSize, PartitionTable& table) {
  table.SectorSize = sectorSize;
  const uint64_t firstUsable = Little64(gpt.Header.data() + GptHeader::FirstUsableLba);
  const uint64_t lastUsable = Little64(gpt.Header.data() + GptHeader::LastUsableLba);
  static const uint8_t unused[16] = {};
  for (size_t at = 0; at + GptEntry::Size <= gpt.Entries.size(); at += GptEntry::Size) {
    const uint8_t* entry = gpt.Entries.data() + at;
    if (memcmp(entry + GptEntry::TypeGuid, unused, 16) == 0) continue;
    const uint64_t first = Little64(entry + GptEntry::FirstLba), last = Little64(entry + GptEntry::LastLba);
    Partition partition{static_cast<unsigned>(at / GptEntry::Size + 1), first, last >= first ? last - first + 1 : 0,
                        GuidText(entry + GptEntry::TypeGuid), ""};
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
DiskResult ReadGpt(int descriptor, uint64_t diskBytes, unsigned deviceSectorSize, PartitionTable& table) {
  std::vector<unsigned> sectorSizes = {512, 4096};
  if (deviceSectorSize != 0) sectorSizes = {deviceSectorSize};
  std::string why[2];
  GptRead gpt;
  for (const int backup : {0, 1}) {
    for (const unsigned sectorSize : sectorSizes) {
      const uint64_t lastLba = diskBytes / sectorSize > 0 ? diskBytes / sectorSize - 1 : 0;
      // Without the disk's size there is no last sector to look in.
      if (backup && lastLba < 2) continue;
      const DiskResult failed = CheckGptAt(descriptor, sectorSize, backup ? lastLba : 1, lastLba, gpt);
      if (!failed) {
        TakeGpt(gpt, sectorSize, table);
        return std::nullopt;
      }
      if (failed->Error != 0) return failed;
      // The size at which a header is there at all says more than the one where none is.
      if (why[backup].empty() || why[backup] == "no header") why[backup] = failed->Step;
    }
  }
  if (why[1].empty()) why[1] = "the disk's size is unknown";
  return DiskError{"no usable GPT (primary: " + why[0] + "; backup: " + why[1] + ")"};
}

// The kernel's test: every boot indicator 0 or 80h. Ours adds what a volume needs to be found
// at all: some slot in use, and each one used starting past the table and ending on the disk.
bool SaneMbr(const uint8_t* sector, uint64_t diskBytes, unsigned sectorSize) {
  bool used = false;
  for (unsigned slot = 0; slot < MbrEntry::Count; ++slot) {
    const uint8_t* entry = sector + MbrEntry::First + MbrEntry::Size * slot;
    if (entry[MbrEntry::BootIndicator] != 0 && entry[MbrEntry::BootIndicator] != 0x80) return false;
    if (entry[MbrEntry::Type] == 0) continue;
    const uint64_t first = Little32(entry + MbrEntry::FirstLba), count = Little32(entry + MbrEntry::Sectors);
    if (first == 0 || count == 0) return false;
    if (diskBytes != 0 && (first + count) * sectorSize > diskBytes) return false;
    used = true;
  }
  return used;
}

}  // namespace

DiskResult ReadPartitionTable(int descriptor, uint64_t diskBytes, unsigned sectorSize, PartitionTable& table) {
  table = PartitionTable{};
  uint8_t* const first = table.FirstSector;
  const ssize_t got = ReadFully(descriptor, first, sizeof table.FirstSector, 0);
  if (got < 0) return FailedStep("cannot read sector 0");
  table.FirstSectorRead = got == sizeof table.FirstSector;
  if (!table.FirstSectorRead || first[BootSignature] != 0x55 || first[BootSignature + 1] != 0xAA) return std::nullopt;
  for (unsigned slot = 0; slot < MbrEntry::Count; ++slot) {
    if (first[MbrEntry::First + MbrEntry::Size * slot + MbrEntry::Type] != ProtectiveType) continue;
    table.Kind = PartitionTable::Gpt;
    return ReadGpt(descriptor, diskBytes, sectorSize, table);
  }
  const unsigned mbrSectorSize = sectorSize != 0 ? sectorSize : 512;
  if (!SaneMbr(first, diskBytes, mbrSectorSize)) return std::nullopt;
  table.Kind = PartitionTable::Mbr;
  table.SectorSize = mbrSectorSize;
  for (unsigned slot = 0; slot < MbrEntry::Count; ++slot) {
    const uint8_t* entry = first + MbrEntry::First + MbrEntry::Size * slot;
    if (entry[MbrEntry::Type] == 0) continue;
    char type[4];
    snprintf(type, sizeof type, "%02Xh", entry[MbrEntry::Type]);
    table.Partitions.push_back(
        Partition{slot + 1, Little32(entry + MbrEntry::FirstLba), Little32(entry + MbrEntry::Sectors), type, ""});
  }
  return std::nullopt;
}
