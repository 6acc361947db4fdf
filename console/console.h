// SPDX-License-Identifier: MIT
// The text console: the operations the conversation uses, and the few a back end must provide.
#pragma once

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

// One keystroke as the keyboard reports it: a character, or 0 and the key's scan code.
struct KeyStroke {
  unsigned char Character;
  unsigned char ScanCode;
};

// Provided by each back end. Write one byte as the PC teletype does (7, 8, 10 and 13 act).
void DeviceWriteByte(unsigned char byte);
// Provided by each back end. Show the glyph of any code at the cursor and move on, control
// codes included, as the PC's character cell shows it.
void DeviceWriteGlyph(unsigned char code);
// Provided by each back end. Blank the screen and home the cursor.
void DeviceClearScreen();
// Provided by each back end. Wait for a keystroke; false when the wait ended without one.
bool DeviceReadKey(KeyStroke& key);
// Provided by each back end. True once the user has asked to break off.
bool DeviceBreakPending();
// Provided by each back end. Restore what the start installed and end with this exit code.
// Unmangled: on DOS it is start-up code.
extern "C" [[noreturn]] void EndProcess(unsigned char exitCode);
