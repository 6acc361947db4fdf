// SPDX-License-Identifier: MIT
// The one line on standard error that says why. Its text holds paths, which are the user's: a
// line feed in one would split the line, so control characters are written as C escapes.
#include <stdio.h>

#include "platform/windows/console/console.h"

void WriteFailureLine(const std::string& reason) {
  std::string line = "volser: ";
  for (const char character : reason) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte >= 0x20 && byte != 0x7F) {
      line += character;
      continue;
    }
    char escape[5];
    snprintf(escape, sizeof escape, "\\x%02x", byte);
    line += escape;
  }
  line += "\n";
  WriteText(STD_ERROR_HANDLE, line);
}

void WriteText(DWORD standardHandle, const std::string& text) {
  const HANDLE handle = GetStdHandle(standardHandle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  // On a console the text is UTF-16, as the console shows it; in a file or pipe, UTF-8.
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(handle, &mode)) {
    std::wstring wide(text.size(), L'\0');
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0],
                                          static_cast<int>(wide.size()));
    if (units > 0) WriteConsoleW(handle, wide.data(), static_cast<DWORD>(units), &written, nullptr);
    return;
  }
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}
