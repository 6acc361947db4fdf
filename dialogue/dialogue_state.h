// SPDX-License-Identifier: MIT
// The conversation's process-wide variables, zero when the program starts, shared by its two
// halves and by nothing else.
#pragma once

#include "common/counted_text.h"

extern CountedText<8> SerialText;
extern DriveNumberType DriveNumber;
extern SerialValue NewSerial;
extern CountedText<1> KeyText;
extern char Answer;
extern uint8_t ChangeWanted;
extern uint16_t DigitCount;

// Upper-casing touches the letters a to z only.
inline char UpperCase(char code) { return (code >= 'a' && code <= 'z') ? static_cast<char>(code - 'a' + 'A') : code; }

// The change branch: the eight digits, the write, and the closing line; true once written.
bool RunSerialEntry();
