// SPDX-License-Identifier: MIT
// The machine the program runs on: Windows' own drive letters, as DOS had them, and for image
// work image files mounted as letters over them. The conversation itself reads no options.
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "platform/pc/plain_screen.h"
#include "platform/windows/console/console.h"
#include "platform/windows/disk/disk.h"
#include "platform/windows/process_end.h"

namespace {

const PlatformHelp Help = {
    "Usage: volser [--drive LETTER=PATH ...] [--partition LETTER=N]\n"
    "              [--default LETTER] [--type KEYS]\n"
    "       volser [--drive LETTER=PATH ...] --list [--json]\n",
    " The drives are the machine's own letters; changing one\n"
    "needs an elevated Command Prompt.",
    "  --drive LETTER=PATH     mount PATH as drive LETTER: (A to Z) instead of the\n"
    "                          machine's own: a FAT12/16/32, exFAT or NTFS volume\n"
    "                          image, a whole-disk image with an MBR or GPT table,\n"
    "                          or a volume (\\\\.\\X:, \\\\?\\Volume{...} as mountvol\n"
    "                          lists it, or the folder it is mounted in)\n",
    "                          (default: the first drive mounted, else the\n"
    "                          current drive)\n",
    "When a request fails, one line on standard error says why, once the\n"
    "conversation is over.\n",
    "no console",
};

std::wstring WideOf(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(units > 0 ? units : 0, L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], units);
  return wide;
}

}  // namespace

std::string MountPath(char letter, const std::string& path, unsigned partition) {
  return MapDrive(letter, WideOf(path), partition);
}

// On the console as the console shows text; redirected, or with none given, as the plain
// screen's lines are written, and failing in the same words as the Linux build's.
int WriteStandardOutput(const std::string& text) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (output == nullptr || output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode))
    return WritePlainLine(text);
  WriteText(STD_OUTPUT_HANDLE, text);
  return 0;
}

std::string OpenScreen() { return OpenConsole(OnConsoleControl); }

// Windows' own letters are the drive service's to ask for, one by one (MachineDrive).
std::string MountMachineDrives() { return ""; }

int wmain(int argumentCount, wchar_t** arguments) {
  std::vector<std::string> options;
  for (int at = 1; at < argumentCount; ++at) options.push_back(Utf8Of(arguments[at]));
  Launch(options, Help, true);
}
