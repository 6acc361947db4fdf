// SPDX-License-Identifier: MIT
// UTF-8, decoded strictly in one place for the keys, the typed keys and the reason line alike:
// an overlong form, a surrogate, a code point past U+10FFFF or a stray byte is no character.
#include "platform/pc/pc.h"

size_t DecodeUtf8(const uint8_t* bytes, size_t count, uint32_t& codePoint) {
  if (count == 0) return 0;
  const uint8_t lead = bytes[0];
  size_t length;
  uint32_t least;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, least = 0x80, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, least = 0x800, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, least = 0x10000, codePoint = lead & 0x07;
  } else {
    return Utf8Malformed;
  }
  for (size_t index = 1; index < length; ++index) {
    if (index == count) return 0;
    if ((bytes[index] & 0xC0) != 0x80) return Utf8Malformed;
    codePoint = codePoint << 6 | (bytes[index] & 0x3F);
  }
  if (codePoint < least || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return Utf8Malformed;
  return length;
}
