// SPDX-License-Identifier: MIT
// Serial text parsing: typed hexadecimal text to its 32-bit serial value.
#pragma once

#include "common/counted_text.h"

// The value of a hexadecimal text by way of its binary digits; 0 for empty or unaccepted input.
// The parser reads at most 255 characters, the length of its own copy of the text.
SerialValue HexToSerial(const char* characters, unsigned length);

// Any counted text, read in place: the parser never changes it.
template <unsigned Maximum>
inline SerialValue HexToSerial(const CountedText<Maximum>& text) {
  return HexToSerial(text.Chars, text.Length);
}
