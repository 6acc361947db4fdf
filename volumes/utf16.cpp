// SPDX-License-Identifier: MIT
// exFAT and NTFS keep their labels in UTF-16, little-endian; the drive list shows UTF-8.
#include "volumes/volumes.h"

namespace {

void AppendUtf8(std::string& text, uint32_t codePoint) {
  if (codePoint < 0x80) {
    text += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    text += static_cast<char>(0xC0 | codePoint >> 6);
    text += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    text += static_cast<char>(0xE0 | codePoint >> 12);
    text += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    text += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | codePoint >> 18);
    text += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
    text += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    text += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

}  // namespace

std::string Utf8OfUtf16(const uint8_t* units, size_t count) {
  constexpr uint32_t Replacement = 0xFFFD;
  std::string text;
  for (size_t at = 0; at < count; ++at) {
    const uint32_t unit = Little16(units + 2 * at);
    if (IsHighSurrogate(unit) && at + 1 < count && IsLowSurrogate(Little16(units + 2 * (at + 1)))) {
      const uint32_t low = Little16(units + 2 * ++at);
      AppendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else {
      AppendUtf8(text, IsHighSurrogate(unit) || IsLowSurrogate(unit) ? Replacement : unit);
    }
  }
  return text;
}
