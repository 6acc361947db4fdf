// SPDX-License-Identifier: MIT
// The Linux terminal half: the controlling terminal as the PC's screen and keyboard.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common/back_end.h"

// Turn one code page 437 byte into its glyph, as UTF-8.
const char* GlyphOf(unsigned char code);
// The code page 437 code of a Unicode character, or 0 where it has none.
unsigned char CodePageCodeOf(uint32_t codePoint);

// Decode the next keystroke from the terminal's bytes. Returns the bytes used, or 0 when more
// bytes are needed to tell (only while more may follow). A break (Ctrl-C) sets *isBreak; bytes
// that make no key give a stroke of 0 and 0, which the reader drops.
size_t DecodeKey(const uint8_t* bytes, size_t count, bool moreMayFollow, bool utf8, KeyStroke& key, bool& isBreak);

// Set when the user asks to break off: by the Ctrl-C signal, the key, or the terminal gone.
extern volatile sig_atomic_t BreakRequested;

// Take the controlling terminal for the run; an error text when there is none.
std::string OpenTerminal();
// With no terminal but keys typed ahead: the screen as plain lines on standard output.
void OpenPlainScreen();
// Put the terminal back as it was found; safe to call more than once.
void RestoreTerminal();
// Drop the keys typed and not yet read, as DOS does on a break.
void DiscardTypeAhead();

// What DecodeUtf8 gives for bytes that cannot begin a UTF-8 character.
constexpr size_t Utf8Malformed = static_cast<size_t>(-1);
// The length of the well-formed UTF-8 sequence the bytes begin with, its code point in
// codePoint; 0 while it is well formed so far but cut short; Utf8Malformed otherwise.
size_t DecodeUtf8(const uint8_t* bytes, size_t count, uint32_t& codePoint);

// The text with control characters and bytes that are no UTF-8 written as C
// escapes, so that it prints as one line and does nothing to a terminal.
std::string EscapedForOneLine(const std::string& text);
// Write "volser: " and the reason, escaped, as one line on standard error.
void WriteFailureLine(const std::string& reason);
