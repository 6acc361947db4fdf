// A drive is a bare FAT volume, or one partition of a whole-disk image or device with an MBR or
// GPT table, as a PC emulator would see the disk.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "platform/host/disk/disk.h"
#include "platform/host/disk/system_calls.h"

namespace {

uint32_t DoubleWord(const uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint64_t QuadWord(const uint8_t* bytes) { return DoubleWord(bytes) | uint64_t{DoubleWord(bytes + 4)} << 32; }

// GPT tables of up to this many entries are read; real ones have 128.
constexpr uint32_t MostGptEntries = 256;

// The first 512 bytes tell the sector size; the rest of a larger sector is read only then, so a
// request on an ordinary volume reads one 512-byte sector.
bool ReadBootSectorAt(int descriptor, uint64_t offset, VolumeLocation& location) {
  if (ReadFully(descriptor, location.Sector, 512, offset) != 512) return false;
  if (!ParseFatBootSector(location.Sector, 512, location.Boot)) return false;
  const unsigned rest = location.Boot.BytesPerSector - 512;
  // A sector larger than what could be read means the volume is cut short.
  if (rest != 0 && ReadFully(descriptor, location.Sector + 512, rest, offset + 512) != static_cast<ssize_t>(rest)) {
    return false;
  }
  location.Offset = offset;
  return true;
}

// The partitions' first byte offsets, by table slot (slot 1 first); 0 marks an empty slot.
std::vector<uint64_t> GptStarts(int descriptor, unsigned sectorSize) {
  std::vector<uint64_t> starts;
  uint8_t header[512];
  if (ReadFully(descriptor, header, sizeof header, sectorSize) != sizeof header) return starts;
  if (memcmp(header, "EFI PART", 8) != 0) return starts;
  const uint64_t entriesAt = QuadWord(header + 0x48) * sectorSize;
  const uint32_t count = DoubleWord(header + 0x50);
  const uint32_t entrySize = DoubleWord(header + 0x54);
  if (entrySize < 128 || entrySize > 4096 || count > MostGptEntries) return starts;
  std::vector<uint8_t> entries(size_t{count} * entrySize);
  if (ReadFully(descriptor, entries.data(), entries.size(), entriesAt) != static_cast<ssize_t>(entries.size())) {
    return starts;
  }
  static const uint8_t unused[16] = {};
  for (uint32_t index = 0; index < count; ++index) {
    const uint8_t* entry = entries.data() + size_t{index} * entrySize;
    starts.push_back(memcmp(entry, unused, 16) == 0 ? 0 : QuadWord(entry + 32) * sectorSize);
  }
  return starts;
}

std::vector<uint64_t> MbrStarts(const uint8_t* sector, unsigned sectorSize) {
  std::vector<uint64_t> starts;
  for (unsigned slot = 0; slot < 4; ++slot) {
    const uint8_t* entry = sector + 446 + 16 * slot;
    const uint8_t type = entry[4];
    // Extended partitions hold further tables, not volumes.
    const bool extended = type == 0x05 || type == 0x0F || type == 0x85;
    const uint32_t first = DoubleWord(entry + 8);
    starts.push_back(type == 0 || extended || first == 0 ? 0 : uint64_t{first} * sectorSize);
  }
  return starts;
}

bool IsProtectiveMbr(const uint8_t* sector) {
  for (unsigned slot = 0; slot < 4; ++slot) {
    if (sector[446 + 16 * slot + 4] == 0xEE) return true;
  }
  return false;
}

// A device reports its logical sector size; an image is taken as 512, else 4096.
std::vector<unsigned> SectorSizesToTry(int descriptor) {
  struct stat status;
  int bytes = 0;
  if (Sys.Status(descriptor, &status) == 0 && S_ISBLK(status.st_mode) && Sys.SectorSize(descriptor, &bytes) == 0 &&
      bytes >= 512) {
    return {static_cast<unsigned>(bytes)};
  }
  return {512, 4096};
}

}  // namespace

ssize_t ReadFully(int descriptor, void* buffer, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = Sys.ReadAt(descriptor, static_cast<uint8_t*>(buffer) + done, count - done, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool WriteFully(int descriptor, const void* buffer, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t put =
        Sys.WriteAt(descriptor, static_cast<const uint8_t*>(buffer) + done, count - done, offset + done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += put;
  }
  return true;
}

bool LocateVolume(int descriptor, unsigned partition, VolumeLocation& location) {
  if (partition == 0 && ReadBootSectorAt(descriptor, 0, location)) return true;
  uint8_t first[512];
  if (ReadFully(descriptor, first, sizeof first, 0) != sizeof first) return false;
  if (first[510] != 0x55 || first[511] != 0xAA) return false;
  for (const unsigned sectorSize : SectorSizesToTry(descriptor)) {
    const std::vector<uint64_t> starts =
        IsProtectiveMbr(first) ? GptStarts(descriptor, sectorSize) : MbrStarts(first, sectorSize);
    if (partition != 0) {
      if (partition <= starts.size() && starts[partition - 1] != 0 &&
          ReadBootSectorAt(descriptor, starts[partition - 1], location)) {
        return true;
      }
      continue;
    }
    for (const uint64_t start : starts) {
      if (start != 0 && ReadBootSectorAt(descriptor, start, location)) return true;
    }
  }
  return false;
}
