// The console through the BIOS: teletype output (INT 10h), keys from INT 16h. Ctrl-Break and
// Ctrl-C are noted, not acted on here: the console acts at its next operation.
#include "console/console.h"
#include "platform/dos/dos_platform.h"

void DeviceWriteByte(unsigned char byte) {
  asm volatile("int $0x10" : : "a"(static_cast<uint16_t>(0x0E00 | byte)), "b"(0x0007) : "cc", "memory");
}

void DeviceClearScreen() {
  // The screen's last column and row from the BIOS data area (0040:004A, 0040:0084); the row
  // count is kept from the EGA on, and 0 before it means 25 rows.
  uint16_t corner;
  asm volatile(
      "pushw %%es\n\tmovw $0x40, %%dx\n\tmovw %%dx, %%es\n\tmovb %%es:0x4A, %%dl\n\tdecb %%dl\n\t"
      "movb %%es:0x84, %%dh\n\tpopw %%es\n\ttestb %%dh, %%dh\n\tjnz 1f\n\tmovb $24, %%dh\n1:"
      : "=d"(corner)
      :
      : "cc");
  // Scroll the whole window with a count of 0 (blank it), then home the cursor.
  asm volatile("int $0x10" : : "a"(0x0600), "b"(0x0700), "c"(0), "d"(corner) : "cc", "memory");
  asm volatile("int $0x10" : : "a"(0x0200), "b"(0), "d"(0) : "cc");
}

bool DeviceReadKey(KeyStroke& key) {
  uint16_t code;
  asm volatile("int $0x16" : "=a"(code) : "a"(0x0000) : "cc");
  // Ctrl-Break leaves 0000h in the buffer after our INT 1Bh stub has noted it; Ctrl-C is 2E03h.
  if (code == 0 || code == 0x2E03) {
    BreakFlag = 1;
    return false;
  }
  // Function 00h gives keys without a character as 0 and the scan code, as the PC XT did.
  key.Character = static_cast<uint8_t>(code);
  key.ScanCode = static_cast<uint8_t>(code >> 8);
  return true;
}

volatile uint8_t BreakFlag;

bool DeviceBreakPending() { return BreakFlag != 0; }
