// SPDX-License-Identifier: MIT
// What a PC is to the host back ends, which show a PC's screen and keyboard on another machine's
// terminal or console: the keyboard's scan codes, code page 437's glyphs, UTF-8, and the reason
// line's text. The Linux terminal and the Windows console read all of it from here, so that the
// same keys, glyphs and reasons come out the same on both.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common/back_end.h"

// --- Terminal keys ------------------------------------------------------------------------------
// Decode the next keystroke from a terminal's bytes, or the bytes --type stands for. Returns the
// bytes used, or 0 when more bytes are needed to tell (only while more may follow). A break
// (Ctrl-C) sets isBreak; bytes that make no key give a stroke of 0 and 0, which the reader drops.
size_t DecodeKey(const uint8_t* bytes, size_t count, bool moreMayFollow, bool utf8, KeyStroke& key, bool& isBreak);

// --- Scan codes ---------------------------------------------------------------------------------
// The IBM PC keyboard's scan codes for the keys that have no character, as the BIOS gives them
// with Shift, Ctrl or Alt.

// One key's scan codes by modifier: plain, Shift, Ctrl, Alt.
struct PcScanCodes {
  uint8_t Plain, Shift, Control, Alt;
};

// F1 to F12.
inline constexpr PcScanCodes PcFunctionKeys[12] = {
    {0x3B, 0x54, 0x5E, 0x68}, {0x3C, 0x55, 0x5F, 0x69}, {0x3D, 0x56, 0x60, 0x6A}, {0x3E, 0x57, 0x61, 0x6B},
    {0x3F, 0x58, 0x62, 0x6C}, {0x40, 0x59, 0x63, 0x6D}, {0x41, 0x5A, 0x64, 0x6E}, {0x42, 0x5B, 0x65, 0x6F},
    {0x43, 0x5C, 0x66, 0x70}, {0x44, 0x5D, 0x67, 0x71}, {0x85, 0x87, 0x89, 0x8B}, {0x86, 0x88, 0x8A, 0x8C},
};

// The cursor and editing keys, in the order of PcEditingKeys.
enum PcEditingKey { PcUp, PcDown, PcRight, PcLeft, PcHome, PcEnd, PcInsert, PcDelete, PcPageUp, PcPageDown };
inline constexpr PcScanCodes PcEditingKeys[10] = {
    {0x48, 0x48, 0x8D, 0x98}, {0x50, 0x50, 0x91, 0xA0}, {0x4D, 0x4D, 0x74, 0x9D}, {0x4B, 0x4B, 0x73, 0x9B},
    {0x47, 0x47, 0x77, 0x97}, {0x4F, 0x4F, 0x75, 0x9F}, {0x52, 0x52, 0x92, 0xA2}, {0x53, 0x53, 0x93, 0xA3},
    {0x49, 0x49, 0x84, 0x99}, {0x51, 0x51, 0x76, 0xA1},
};

// The letter keys' scan codes, a to z, which Alt with a letter gives.
inline constexpr uint8_t PcLetterScanCodes[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                  0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                  0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// The scan code Alt with a top-row key gives ('1' to '9', '0', '-', '='); 0 for any other key.
constexpr uint8_t PcAltTopRowScanCode(char key) {
  return key >= '1' && key <= '9' ? static_cast<uint8_t>(0x78 + (key - '1'))
         : key == '0'             ? 0x81
         : key == '-'             ? 0x82
         : key == '='             ? 0x83
                                  : 0;
}

// Shift with Tab, which has no character of its own on the PC.
inline constexpr uint8_t PcShiftTab = 0x0F;
// Ctrl with 2 (Ctrl-@), which the PC gives as 0 and the scan code of the 2 key.
inline constexpr uint8_t PcControlTwo = 0x03;

// --- Code page 437 (code_page_437.cpp) ------------------------------------------------------------
// Turn one code page 437 byte into its glyph, as UTF-8.
const char* GlyphOf(unsigned char code);
// The code page 437 code of a Unicode character, or 0 where it has none.
unsigned char CodePageCodeOf(uint32_t codePoint);

// --- UTF-8 (utf8.cpp) ---------------------------------------------------------------------------
// What DecodeUtf8 gives for bytes that cannot begin a UTF-8 character.
constexpr size_t Utf8Malformed = static_cast<size_t>(-1);
// The length of the well-formed UTF-8 sequence the bytes begin with, its code point in
// codePoint; 0 while it is well formed so far but cut short; Utf8Malformed otherwise.
size_t DecodeUtf8(const uint8_t* bytes, size_t count, uint32_t& codePoint);

// --- The reason line (one_line_text.cpp) --------------------------------------------------------
// The text with control characters (C0, DEL and C1) and bytes that are no UTF-8 written as C
// escapes, so that it prints as one line and does nothing to the terminal or console showing it.
std::string EscapedForOneLine(const std::string& text);
