// SPDX-License-Identifier: MIT
// The console through the BIOS: teletype output (INT 10h), keys from INT 16h. Ctrl-Break and
// Ctrl-C are noted, not acted on here: the console acts at its next operation.
#include "common/back_end.h"
#include "platform/dos/dos_platform.h"
#include "platform/dos/layout.h"

void DeviceWriteByte(unsigned char byte) { BiosTeletype(byte); }

void DeviceWriteGlyph(unsigned char code) { BiosGlyph(code); }

void DeviceClearScreen() { BiosClearScreen(); }

bool DeviceReadKey(KeyStroke& key) {
  const uint16_t code = BiosReadKey();
  // Ctrl-Break leaves 0000h in the buffer after our INT 1Bh stub has noted it; Ctrl-C is 2E03h.
  if (code == 0 || code == DOS_KEY_CONTROL_C) {
    BreakFlag = 1;
    return false;
  }
  // Function 00h gives keys without a character as 0 and the scan code, as the PC XT did.
  key.Character = static_cast<uint8_t>(code);
  key.ScanCode = static_cast<uint8_t>(code >> 8);
  return true;
}

volatile uint8_t BreakFlag;

bool DeviceBreakPending() {
  // DOS looks for Ctrl-C at every console operation, not only when a key is read: so do we.
  BiosTakeControlC();
  return BreakFlag != 0;
}

// The BIOS writes each character as it comes: the screen is always up to date.
void DeviceShowScreen() {}
