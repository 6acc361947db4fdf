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
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  // On a console the line is UTF-16, as the console shows it; in a file or pipe, UTF-8.
  DWORD mode = 0;
  if (GetConsoleMode(error, &mode)) {
    std::wstring wide(line.size(), L'\0');
    const int units = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), &wide[0],
                                          static_cast<int>(wide.size()));
    DWORD written = 0;
    if (units > 0) WriteConsoleW(error, wide.data(), static_cast<DWORD>(units), &written, nullptr);
    return;
  }
  DWORD written = 0;
  WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}
