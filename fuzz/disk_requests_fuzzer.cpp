// libFuzzer target over the Linux disk back end: arbitrary bytes as a drive's image, then the
// read, the change and a read of our own afterwards. Whatever the bytes, nothing may crash, no
// byte outside the serial fields may change, and a change is reported done only when the
// image holds the new serial; a change reported failed leaves the image exactly as it was.
//
// Input: 4 bytes of new serial (least significant first), 1 byte of partition choice, then
// the image itself.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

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
  const uint8_t* image = data + 5;
  const size_t imageSize = size - 5;

  const int descriptor = memfd_create("volume", 0);
  Check(descriptor >= 0, "memfd");
  Check(write(descriptor, image, imageSize) == static_cast<ssize_t>(imageSize), "image written");
  const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  UnmapAllDrives();
  MapDrive('C', path, partition);

  // Where the serial may be written, as the back end's own locator sees the untouched image.
  VolumeLocation location;
  const bool located = !LocateVolume(descriptor, partition, location);
  off_t allowed[2] = {-1, -1};
  if (located) {
    allowed[0] = location.Offset + location.Boot.SerialOffset;
    if (location.Boot.BackupSector != 0)
      allowed[1] = location.Offset + off_t{location.Boot.BackupSector} * location.Boot.BytesPerSector +
                   location.Boot.SerialOffset;
  }

  MediaIdRecord record;
  const bool readable = GetMediaId(3, record);
  const CountedText<8> shown = ReadVolumeSerial(3);
  Check(readable == located, "the read succeeds exactly when a FAT volume is found");
  Check(shown.Length == (readable ? 8u : 0u), "shown serial is 8 digits or empty");

  const bool reported = WriteVolumeSerial(3, serial);
  const std::vector<uint8_t> after = Contents(descriptor, imageSize);
  bool changed = false;
  for (size_t at = 0; at < imageSize; ++at) {
    if (after[at] == image[at]) continue;
    changed = true;
    const off_t offset = static_cast<off_t>(at);
    Check((allowed[0] >= 0 && offset >= allowed[0] && offset < allowed[0] + 4) ||
              (allowed[1] >= 0 && offset >= allowed[1] && offset < allowed[1] + 4),
          "only serial bytes change");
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
