// SPDX-License-Identifier: MIT
// The one line on standard error that says why. Its text holds paths, which are the user's
// bytes: a line feed in one would split the line, an escape sequence would act on the terminal
// that shows it, so control characters and bytes that are no UTF-8 are written as C escapes.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/host/terminal/terminal.h"

namespace {

// The length of the well-formed UTF-8 sequence at the start (no overlong form, no surrogate,
// nothing past U+10FFFF), or 0 when there is none; its code point in codePoint.
size_t WellFormedUtf8(const unsigned char* bytes, size_t count, uint32_t& codePoint) {
  const unsigned char lead = bytes[0];
  size_t length;
  uint32_t least;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, least = 0x80, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, least = 0x800, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, least = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (count < length) return 0;
  for (size_t index = 1; index < length; ++index) {
    if ((bytes[index] & 0xC0) != 0x80) return 0;
    codePoint = codePoint << 6 | (bytes[index] & 0x3F);
  }
  if (codePoint < least || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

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
    const size_t length = byte >= 0x80 ? WellFormedUtf8(bytes + at, text.size() - at, codePoint) : 0;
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

void WriteFailureLine(const std::string& reason) {
  const std::string line = "volser: " + EscapedForOneLine(reason) + "\n";
  // One write, so that the line is not interleaved with another program's; a closed or broken
  // standard error loses the line and nothing else.
  for (size_t done = 0; done < line.size();) {
    const ssize_t put = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += put;
  }
}
