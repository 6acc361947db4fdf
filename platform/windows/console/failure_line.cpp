// SPDX-License-Identifier: MIT
// The one line on standard error that says why, escaped as the PC's host back ends escape it.
#include "platform/pc/pc.h"
#include "platform/windows/console/console.h"

void WriteFailureLine(const std::string& reason) {
  WriteText(STD_ERROR_HANDLE, "volser: " + EscapedForOneLine(reason) + "\n");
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
