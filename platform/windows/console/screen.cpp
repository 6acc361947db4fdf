// SPDX-License-Identifier: MIT
// The screen: the teletype's bytes and the code page 437 glyphs as UTF-16, gathered and written
// with WriteConsoleW in one go when the program waits or ends; the clear by the screen buffer's
// own calls.
#include "platform/pc/pc.h"
#include "platform/windows/console/console.h"
#include "platform/windows/system_calls.h"

namespace {

wchar_t Pending[1024];
DWORD PendingLength;

// Every glyph of the table is one UTF-16 unit: it lies in the Basic Multilingual Plane.
wchar_t Utf16Of(const char* glyph) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(glyph);
  if (bytes[0] < 0x80) return bytes[0];
  if (bytes[0] < 0xE0) return static_cast<wchar_t>((bytes[0] & 0x1F) << 6 | (bytes[1] & 0x3F));
  return static_cast<wchar_t>((bytes[0] & 0x0F) << 12 | (bytes[1] & 0x3F) << 6 | (bytes[2] & 0x3F));
}

void Put(wchar_t unit) {
  if (PendingLength == sizeof Pending / sizeof Pending[0]) FlushScreen();
  Pending[PendingLength++] = unit;
}

}  // namespace

void FlushScreen() {
  DWORD done = 0;
  while (done < PendingLength) {
    DWORD written = 0;
    if (!Win.WriteConsole(ConsoleOutput, Pending + done, PendingLength - done, &written) || written == 0) break;
    done += written;
  }
  PendingLength = 0;
}

void DeviceClearScreen() {
  FlushScreen();
  CONSOLE_SCREEN_BUFFER_INFO screen;
  if (!GetConsoleScreenBufferInfo(ConsoleOutput, &screen)) return;
  const DWORD cells = static_cast<DWORD>(screen.dwSize.X) * static_cast<DWORD>(screen.dwSize.Y);
  const COORD home = {0, 0};
  DWORD written = 0;
  FillConsoleOutputCharacterW(ConsoleOutput, L' ', cells, home, &written);
  FillConsoleOutputAttribute(ConsoleOutput, screen.wAttributes, cells, home, &written);
  SetConsoleCursorPosition(ConsoleOutput, home);
}

void DeviceWriteByte(unsigned char byte) {
  switch (byte) {
    case 7: Put(L'\a'); break;
    case 8: Put(L'\b'); break;
    case 10: Put(L'\n'); break;
    case 13: Put(L'\r'); break;
    default: DeviceWriteGlyph(byte);
  }
}

void DeviceWriteGlyph(unsigned char code) { Put(Utf16Of(GlyphOf(code))); }

void DeviceShowScreen() { FlushScreen(); }
