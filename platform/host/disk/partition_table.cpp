// SPDX-License-Identifier: MIT
// A drive is a bare FAT volume, or one partition of a whole-disk image or device with an MBR or
// GPT table, as a PC emulator would see the disk. A valid table wins over a boot sector that
// parses as FAT: mkfs.fat over a whole stick, then a table written over it, leaves both, and
// the OS mounts the partition. Limits: logical partitions inside an extended one are not
// searched, and a GPT is read from its primary header only.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/host/disk/disk.h"
#include "platform/host/disk/system_calls.h"

namespace {

// GPT tables of up to this many entries are read; real ones have 128.
constexpr uint32_t MostGptEntries = 256;

// A GPT type GUID as tools print it: the first three groups are stored least significant first.
std::string GuidText(const uint8_t* guid) {
  char text[37];
  snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Little32(guid),
           Little16(guid + 4), Little16(guid + 6), guid[8], guid[9], guid[10], guid[11], guid[12], guid[13],
           guid[14], guid[15]);
  return text;
}

bool ReadGpt(int descriptor, unsigned sectorSize, PartitionTable& table) {
  uint8_t header[512];
  if (ReadFully(descriptor, header, sizeof header, sectorSize) != sizeof header) return false;
  if (memcmp(header, "EFI PART", 8) != 0) return false;
  table.SectorSize = sectorSize;
  const uint64_t entriesAt = Little64(header + 0x48) * sectorSize;
  const uint32_t count = Little32(header + 0x50);
  const uint32_t entrySize = Little32(header + 0x54);
  if (entrySize < 128 || entrySize > 4096 || count > MostGptEntries) return false;
  std::vector<uint8_t> entries(size_t{count} * entrySize);
  if (ReadFully(descriptor, entries.data(), entries.size(), entriesAt) != static_cast<ssize_t>(entries.size())) {
    return false;
  }
  static const uint8_t unused[16] = {};
  for (uint32_t index = 0; index < count; ++index) {
    const uint8_t* entry = entries.data() + size_t{index} * entrySize;
    if (memcmp(entry, unused, 16) == 0) continue;
    table.Partitions.push_back(Partition{index + 1, Little64(entry + 32), GuidText(entry)});
  }
  return true;
}

// The kernel's test: every boot indicator 0 or 80h. Ours adds what a volume needs to be found
// at all: some slot in use, and each one used starting past the table and ending on the disk.
bool SaneMbr(const uint8_t* sector, uint64_t diskBytes) {
  bool used = false;
  for (unsigned slot = 0; slot < 4; ++slot) {
    const uint8_t* entry = sector + 446 + 16 * slot;
    if (entry[0] != 0 && entry[0] != 0x80) return false;
    if (entry[4] == 0) continue;
    const uint64_t first = Little32(entry + 8), count = Little32(entry + 12);
    if (first == 0 || count == 0) return false;
    if (diskBytes != 0 && (first + count) * 512 > diskBytes) return false;
    used = true;
  }
  return used;
}

}  // namespace

DiskResult ReadPartitionTable(int descriptor, uint64_t diskBytes, PartitionTable& table) {
  table = PartitionTable{};
  uint8_t* const first = table.FirstSector;
  const ssize_t got = ReadFully(descriptor, first, sizeof table.FirstSector, 0);
  if (got < 0) return FailedStep("cannot read sector 0");
  table.FirstSectorRead = got == sizeof table.FirstSector;
  if (!table.FirstSectorRead || first[510] != 0x55 || first[511] != 0xAA) return std::nullopt;
  for (unsigned slot = 0; slot < 4; ++slot) {
    if (first[446 + 16 * slot + 4] != 0xEE) continue;
    table.Kind = PartitionTable::Gpt;
    // The header is in sector 1, whichever size the disk's sectors are.
    if (!ReadGpt(descriptor, 512, table)) ReadGpt(descriptor, 4096, table);
    return std::nullopt;
  }
  if (!SaneMbr(first, diskBytes)) return std::nullopt;
  table.Kind = PartitionTable::Mbr;
  for (unsigned slot = 0; slot < 4; ++slot) {
    const uint8_t* entry = first + 446 + 16 * slot;
    if (entry[4] == 0) continue;
    char type[4];
    snprintf(type, sizeof type, "%02Xh", entry[4]);
    table.Partitions.push_back(Partition{slot + 1, Little32(entry + 8), type});
  }
  return std::nullopt;
}
