// SPDX-License-Identifier: MIT
// The text console: the operations the conversation uses, built on the back end's primitives.
#pragma once

#include "common/back_end.h"
#include "common/counted_text.h"

// Blank the whole screen and put the cursor at its top-left corner.
void ClearScreen();
// Write length characters at the cursor, with no line end. (Texts hold at most 255.)
void PutText(const char* characters, unsigned length);
// Write one character at the cursor: its glyph, whatever its code; only EndLine ends a line.
void PutChar(char character);
// Write an unsigned number in decimal, with no leading spaces, zeros or sign.
void PutNumber(unsigned number);
// Move the cursor to the start of the next line.
void EndLine();
// Wait for one key without showing it; a key without a character gives 0, then its scan code.
unsigned char GetKey();

// Write a literal at the cursor.
template <unsigned Size>
inline void PutText(const char (&literal)[Size]) {
  static_assert(Size - 1 <= 255, "a text holds at most 255 characters");
  PutText(literal, Size - 1);
}

// Write a counted text at the cursor.
template <unsigned Maximum>
inline void PutText(const CountedText<Maximum>& text) {
  PutText(text.Chars, text.Length);
}
