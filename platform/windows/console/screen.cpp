// SPDX-License-Identifier: MIT
// The screen: the teletype's bytes and the code page 437 glyphs as UTF-16, gathered and written
// with WriteConsoleW in one go when the program waits or ends; the clear by the screen buffer's
// own calls. With no console, the same bytes in UTF-8 as plain lines on standard output.
#include <errno.h>

#include "platform/pc/pc.h"
#include "platform/pc/plain_screen.h"
#include "platform/windows/console/console.h"
#include "platform/windows/system_calls.h"

namespace {

wchar_t Pending[1024];
DWORD PendingLength;
std::string PendingPlain;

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

int WritePlainLine(const std::string& line) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return EBADF;
  DWORD written = 0;
  if (WriteFile(output, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) && written == line.size())
    return 0;
  // A write that took part and said nothing is a full disk, as the help's own write takes it.
  const DWORD error = GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : GetLastError();
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_INVALID_HANDLE: return EBADF;
    default: return EIO;
  }
}

void FlushScreen() {
  if (PlainScreen) {
    WritePlainScreen(PendingPlain);
    PendingPlain.clear();
    return;
  }
  DWORD done = 0;
  while (done < PendingLength) {
    DWORD written = 0;
    if (!Win.WriteConsole(ConsoleOutput, Pending + done, PendingLength - done, &written) || written == 0) break;
    done += written;
  }
  PendingLength = 0;
}

void DeviceClearScreen() {
  if (PlainScreen) {
    PendingPlain += '\f';
    return;
  }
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
  if (PlainScreen && (byte == 7 || byte == 8 || byte == 10 || byte == 13)) {
    PendingPlain += static_cast<char>(byte);
    return;
  }
  switch (byte) {
    case 7: Put(L'\a'); break;
    case 8: Put(L'\b'); break;
    case 10: Put(L'\n'); break;
    case 13: Put(L'\r'); break;
    default: DeviceWriteGlyph(byte);
  }
}

void DeviceWriteGlyph(unsigned char code) {
  if (PlainScreen) {
    PendingPlain += GlyphOf(code);
    return;
  }
  Put(Utf16Of(GlyphOf(code)));
}

void DeviceShowScreen() { FlushScreen(); }
