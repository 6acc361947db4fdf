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
  if (!GetMediaId(drive, record)) return text;
  for (unsigned index = 4; index != 0; --index) {
    const uint8_t byte = record.SerialNumber[index - 1];
    AppendChar(text, NibbleToHexChar(byte >> 4));
    AppendChar(text, NibbleToHexChar(byte % 16));
  }
  return text;
}
