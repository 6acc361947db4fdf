// SPDX-License-Identifier: MIT
// The reason line's text holds paths, which are the user's bytes: a line feed in one would split
// the line, an escape sequence would act on the terminal that shows it, so control characters and
// bytes that are no UTF-8 are written as C escapes.
#include <stdio.h>

#include "platform/pc/pc.h"

namespace {

void AppendEscape(std::string& line, unsigned char byte) {
  char escape[5];
  snprintf(escape, sizeof escape, "\\x%02x", byte);
  line += escape;
}

}  // namespace

std::string EscapedForOneLine(const std::string& text) {
  std::string line;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t at = 0; at < text.size();) {
    const unsigned char byte = bytes[at];
    if (byte >= 0x20 && byte < 0x7F) {
      line += static_cast<char>(byte);
      ++at;
      continue;
    }
    const char* named = byte == '\n' ? "\\n" : byte == '\t' ? "\\t" : byte == '\r' ? "\\r" : nullptr;
    if (named != nullptr) {
      line += named;
      ++at;
      continue;
    }
    uint32_t codePoint = 0;
    size_t length = byte >= 0x80 ? DecodeUtf8(bytes + at, text.size() - at, codePoint) : 0;
    if (length == Utf8Malformed) length = 0;
    // C1 controls are control characters too, in UTF-8 as much as in Latin-1.
    if (length == 0 || codePoint < 0xA0) {
      for (size_t index = 0; index < (length == 0 ? 1 : length); ++index) AppendEscape(line, bytes[at + index]);
      at += length == 0 ? 1 : length;
      continue;
    }
    line.append(text, at, length);
    at += length;
  }
  return line;
}
