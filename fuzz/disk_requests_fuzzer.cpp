// SPDX-License-Identifier: MIT
// libFuzzer target over the volumes library alone, on a disk in memory: arbitrary bytes as a
// drive's image, then what the media-ID requests and the list of drives do with it (find the
// volume, read it again as the same volume, read its label, plan and commit a change) and a read
// of our own afterwards. Whatever the
// bytes, nothing may crash, no byte outside the serial fields (and exFAT's checksum sectors)
// may change, and a change is reported done only when the image holds the new serial; a change
// reported failed leaves the image exactly as it was.
//
// Input: 4 bytes of new serial (least significant first), 1 byte of partition choice, then
// the start of the image. A shorter image is padded with zeros to 3 MiB, the smallest exFAT
// volume mkfs.exfat makes, and its last sector is a copy of the first, where NTFS keeps its
// boot sector's copy on a volume of that size.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/volumes/memory_disk.h"
#include "volumes/volumes.h"

namespace {

void Check(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "violated: %s\n", what);
  abort();
}

constexpr size_t PaddedSize = 3 << 20;

// The byte ranges a change may write, from what the file system's format says, not from the
// library's own plan.
std::vector<std::pair<uint64_t, uint64_t>> AllowedRanges(const VolumeLocation& location) {
  const uint64_t start = location.Offset, sector = location.Boot.BytesPerSector;
  const uint64_t serial = location.Boot.SerialOffset;
  std::vector<std::pair<uint64_t, uint64_t>> ranges = {{start + serial, start + serial + 4}};
  // By the file system the boot sector was parsed as: a FAT boot sector's type text is the
  // volume's to hold, "EXFAT   " as well.
  if (location.Boot.System == &ExfatFileSystem) {
    ranges.push_back({start + 12 * sector + serial, start + 12 * sector + serial + 4});
    ranges.push_back({start + 11 * sector, start + 12 * sector});
    ranges.push_back({start + 23 * sector, start + 24 * sector});
  } else if (location.Boot.System == &NtfsFileSystem) {
    const uint64_t copy = start + location.Boot.VolumeSectors * sector + serial;
    ranges.push_back({copy, copy + 4});
  } else if (location.Boot.BackupSector != 0) {
    const uint64_t copy = start + uint64_t{location.Boot.BackupSector} * sector + serial;
    ranges.push_back({copy, copy + 4});
  }
  return ranges;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t serial[4] = {data[0], data[1], data[2], data[3]};
  const unsigned partition = data[4] % 5;
  std::vector<uint8_t> image(data + 5, data + size);
  if (image.size() < PaddedSize) {
    image.resize(PaddedSize);
    memcpy(image.data() + PaddedSize - 512, data + 5, std::min<size_t>(size - 5, 512));
  }
  MemoryDisk disk(image);

  // Where the volume lies, as the drive is mounted; then the read and the change as later
  // requests make them, each reading the boot sector again.
  VolumeLocation location;
  if (LocateVolume(disk, partition, location)) return 0;
  uint8_t first[BootSectorBytes];
  memcpy(first, location.Sector, sizeof first);
  VolumeLocation again;
  Check(!ReadSameVolume(disk, location.Offset, first, again), "a volume found reads again as the same volume");
  const std::vector<std::pair<uint64_t, uint64_t>> allowed = AllowedRanges(again);
  // The label's directories and records are the image's to make up: a read only, within them.
  std::string label;
  again.Boot.System->ReadLabel(disk, again, label);
  ChangePlan plan;
  const bool reported = !again.Boot.System->PlanChange(disk, again, serial, plan) && !CommitChange(disk, plan);

  const std::vector<uint8_t>& after = disk.Medium;
  Check(after.size() == image.size(), "the image keeps its size");
  bool changed = false;
  // Whole blocks first: a byte-by-byte walk of 3 MiB under the fuzzer's comparison hooks would
  // cost most of every run.
  constexpr size_t Block = 4096;
  for (size_t at = 0; at < image.size(); ++at) {
    if (at % Block == 0 && memcmp(after.data() + at, image.data() + at, std::min(Block, image.size() - at)) == 0) {
      at += Block - 1;
      continue;
    }
    if (after[at] == image[at]) continue;
    changed = true;
    bool inside = false;
    for (const auto& [from, end] : allowed) inside = inside || (at >= from && at < end);
    Check(inside, "only serial bytes (and exFAT's checksum sectors) change");
  }
  if (!reported) Check(!changed, "a failed change leaves the image as it was");
  if (reported) {
    VolumeLocation now;
    Check(!ReadSameVolume(disk, location.Offset, first, now) &&
              memcmp(now.Sector + now.Boot.SerialOffset, serial, 4) == 0,
          "a change reported done holds the new serial");
  }
  return 0;
}
