// SPDX-License-Identifier: MIT
// Shared types of every subsystem: texts with a fixed maximum length, drive numbers, serial values.
#pragma once

#include <stdint.h>

// 0 = the default drive, 1 = A: ... 26 = Z:, as the disk requests number drives.
typedef uint8_t DriveNumberType;

// All 32 bits are significant; only unsigned arithmetic is done on it.
typedef uint32_t SerialValue;

// A text of at most Maximum single-byte characters; anything assigned past the maximum is cut.
template <unsigned Maximum>
struct CountedText {
  unsigned char Length;
  char Chars[Maximum];

  static_assert(Maximum >= 1 && Maximum <= 255, "a counted text holds 1 to 255 characters");
};

template <unsigned Maximum>
inline void AppendChar(CountedText<Maximum>& text, char character) {
  if (text.Length < Maximum) text.Chars[text.Length++] = character;
}

template <unsigned Maximum>
inline void ClearText(CountedText<Maximum>& text) {
  text.Length = 0;
}

// A literal as a counted text, cut like any other assignment.
template <unsigned Maximum>
inline CountedText<Maximum> TextOf(const char* characters) {
  CountedText<Maximum> result;
  result.Length = 0;
  while (*characters != 0) AppendChar(result, *characters++);
  return result;
}
