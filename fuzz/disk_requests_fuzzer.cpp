// SPDX-License-Identifier: MIT
// libFuzzer target over the Linux disk back end: arbitrary bytes as a drive's image, then the
// read, the change and a read of our own afterwards. Whatever the bytes, nothing may crash, no
// byte outside the serial fields (and exFAT's checksum sectors) may change, and a change is
// reported done only when the image holds the new serial; a change reported failed leaves the
// image exactly as it was.
//
// Input: 4 bytes of new serial (least significant first), 1 byte of partition choice, then
// the start of the image. A shorter image is padded with zeros to 3 MiB, the smallest exFAT
// volume mkfs.exfat makes, and its last sector is a copy of the first, where NTFS keeps its
// boot sector's copy on a volume of that size.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/host/disk/disk.h"
#include "volumeserial/volumeserial.h"

namespace {

void Check(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "violated: %s\n", what);
  abort();
}

std::vector<uint8_t> Contents(int descriptor, size_t size) {
  std::vector<uint8_t> bytes(size);
  Check(pread(descriptor, bytes.data(), size, 0) == static_cast<ssize_t>(size), "image read back");
  return bytes;
}

constexpr size_t PaddedSize = 3 << 20;

// The byte ranges a change may write, from what the file system's format says, not from the
// back end's own plan.
std::vector<std::pair<off_t, off_t>> AllowedRanges(const VolumeLocation& location, const MediaIdRecord& record) {
  const off_t start = static_cast<off_t>(location.Offset), sector = location.Boot.BytesPerSector;
  const off_t serial = location.Boot.SerialOffset;
  std::vector<std::pair<off_t, off_t>> ranges = {{start + serial, start + serial + 4}};
  if (memcmp(record.FileSystemType, "EXFAT   ", 8) == 0) {
    ranges.push_back({start + 12 * sector + serial, start + 12 * sector + serial + 4});
    ranges.push_back({start + 11 * sector, start + 12 * sector});
    ranges.push_back({start + 23 * sector, start + 24 * sector});
  } else if (memcmp(record.FileSystemType, "NTFS    ", 8) == 0) {
    const off_t copy = start + static_cast<off_t>(location.Boot.VolumeSectors) * sector + serial;
    ranges.push_back({copy, copy + 4});
  } else if (location.Boot.BackupSector != 0) {
    const off_t copy = start + off_t{location.Boot.BackupSector} * sector + serial;
    ranges.push_back({copy, copy + 4});
  }
  return ranges;
}

uint32_t SerialOf(const MediaIdRecord& record) {
  return uint32_t{record.SerialNumber[0]} | uint32_t{record.SerialNumber[1]} << 8 |
         uint32_t{record.SerialNumber[2]} << 16 | uint32_t{record.SerialNumber[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint32_t serial =
      uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
  const unsigned partition = data[4] % 5;
  std::vector<uint8_t> padded(data + 5, data + size);
  if (padded.size() < PaddedSize) {
    padded.resize(PaddedSize);
    memcpy(padded.data() + PaddedSize - 512, data + 5, std::min<size_t>(size - 5, 512));
  }
  const uint8_t* image = padded.data();
  const size_t imageSize = padded.size();

  const int descriptor = memfd_create("volume", 0);
  Check(descriptor >= 0, "memfd");
  Check(write(descriptor, image, imageSize) == static_cast<ssize_t>(imageSize), "image written");
  const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  UnmapAllDrives();
  MapDrive('C', path, partition);

  // Where the volume lies, as the back end's own locator sees the untouched image.
  VolumeLocation location;
  const bool located = !LocateVolume(descriptor, partition, location);
  MediaIdRecord record;
  const bool readable = GetMediaId(3, record);
  const std::vector<std::pair<off_t, off_t>> allowed =
      readable ? AllowedRanges(location, record) : std::vector<std::pair<off_t, off_t>>{};
  const CountedText<8> shown = ReadVolumeSerial(3);
  Check(readable == located, "the read succeeds exactly when a volume is found");
  Check(shown.Length == (readable ? 8u : 0u), "shown serial is 8 digits or empty");

  const bool reported = WriteVolumeSerial(3, serial);
  const std::vector<uint8_t> after = Contents(descriptor, imageSize);
  bool changed = false;
  // Whole blocks first: a byte-by-byte walk of 3 MiB under the fuzzer's comparison hooks would
  // cost most of every run.
  constexpr size_t Block = 4096;
  for (size_t at = 0; at < imageSize; ++at) {
    if (at % Block == 0 && memcmp(after.data() + at, image + at, std::min(Block, imageSize - at)) == 0) {
      at += Block - 1;
      continue;
    }
    if (after[at] == image[at]) continue;
    changed = true;
    const off_t offset = static_cast<off_t>(at);
    bool inside = false;
    for (const auto& [first, end] : allowed) inside = inside || (offset >= first && offset < end);
    Check(inside, "only serial bytes (and exFAT's checksum sectors) change");
  }
  if (!reported) Check(!changed, "a failed change leaves the image as it was");
  if (reported) {
    MediaIdRecord now;
    Check(GetMediaId(3, now) && SerialOf(now) == serial, "a change reported done holds the new serial");
  }
  Check(readable || !reported, "no change is done on a drive that cannot be read");

  UnmapAllDrives();
  close(descriptor);
  return 0;
}
