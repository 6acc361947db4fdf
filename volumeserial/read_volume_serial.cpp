// SPDX-License-Identifier: MIT
// The serial as the user sees it: most significant byte first, upper-case hexadecimal.
#include "volumeserial/volumeserial.h"

namespace {

char NibbleToHexChar(uint8_t nibble) {
  if (nibble < 10) return static_cast<char>('0' + nibble);
  return static_cast<char>('A' + nibble - 10);
}

}  // namespace

CountedText<8> ReadVolumeSerial(DriveNumberType drive) {
  CountedText<8> text;
  ClearText(text);
  MediaIdRecord record;
  // A slow drive keeps the request waiting: the key pressed is on the screen before it.
  DeviceShowScreen();
  if (!GetMediaId(drive, record)) return text;
  // Record byte 5 first, byte 2 last; of each, the upper four bits first.
  for (unsigned index = 0; index < 8; ++index) {
    const uint8_t byte = record.SerialNumber[3 - index / 2];
    text.Chars[index] = NibbleToHexChar(index % 2 == 0 ? byte >> 4 : byte % 16);
  }
  text.Length = 8;
  return text;
}
