// SPDX-License-Identifier: MIT
// The console operations, built once on the back end's few primitives so that every target
// answers a break request and extended keys the same way.
#include "console/console.h"

namespace {

// The scan code of an extended key, returned by the call after the one that gave 0.
unsigned char WaitingScanCode;
bool ScanCodeWaiting;

void WriteBytes(const char* bytes, unsigned count) {
  while (count-- != 0) DeviceWriteByte(*bytes++);
}

// A break request is acted on at the next console operation, never in the middle of one, and
// not at all once a change has begun: its outcome is shown first.
void HonourBreak() {
  if (!DeviceBreakPending() || DeviceChangeBegun()) return;
  WriteBytes("^C\r\n", 4);
  EndProcess(255);
}

}  // namespace

void ClearScreen() {
  HonourBreak();
  DeviceClearScreen();
}

void PutText(const char* characters, unsigned length) {
  HonourBreak();
  while (length-- != 0) DeviceWriteByte(*characters++);
}

void PutChar(char character) {
  HonourBreak();
  DeviceWriteGlyph(character);
}

void PutNumber(unsigned number) {
  HonourBreak();
  char digits[10];
  unsigned count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count != 0) DeviceWriteByte(digits[--count]);
}

void EndLine() {
  HonourBreak();
  WriteBytes("\r\n", 2);
}

unsigned char GetKey() {
  for (;;) {
    HonourBreak();
    if (ScanCodeWaiting) {
      ScanCodeWaiting = false;
      return WaitingScanCode;
    }
    KeyStroke key;
    if (!DeviceReadKey(key)) continue;
    if (key.Character == 0) {
      WaitingScanCode = key.ScanCode;
      ScanCodeWaiting = true;
    }
    return key.Character;
  }
}
