// SPDX-License-Identifier: MIT
// The change branch: exactly eight hexadecimal digits, no editing, the eighth ends the entry.
#include "console/console.h"
#include "dialogue/dialogue_state.h"
#include "serialtext/serialtext.h"
#include "volumeserial/volumeserial.h"

namespace {

bool IsSerialDigit(char code) { return (code >= '0' && code <= '9') || (code >= 'A' && code <= 'F'); }

}  // namespace

bool RunSerialEntry() {
  EndLine();
  PutText("Enter an 8 Digit Hexadecimal Serial number");
  EndLine();
  DigitCount = 0;
  ClearText(SerialText);
  // Each code is judged on its own, so an extended key's scan code may count as a digit.
  while (DigitCount != 8) {
    ClearText(KeyText);
    AppendChar(KeyText, static_cast<char>(GetKey()));
    KeyText.Chars[0] = UpperCase(KeyText.Chars[0]);
    if (!IsSerialDigit(KeyText.Chars[0])) continue;
    AppendChar(SerialText, KeyText.Chars[0]);
    PutChar(KeyText.Chars[0]);
    ++DigitCount;
  }
  EndLine();
  NewSerial = HexToSerial(SerialText);
  const bool changed = WriteVolumeSerial(DriveNumber, NewSerial);
  EndLine();
  // The closing line tells the truth: success only once the drive reads the new value back.
  if (changed) {
    PutText("Your drives serial has been succesfully changed.");
  } else {
    PutText("Your drives serial could not be changed.");
  }
  EndLine();
  return changed;
}
