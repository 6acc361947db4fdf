// SPDX-License-Identifier: MIT
// The machine the program runs on: Windows' own drive letters, as DOS had them, and for image
// work image files mounted as letters over them. The conversation itself reads no options.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "dialogue/dialogue.h"
#include "launcher/launcher.h"
#include "platform/pc/typed_keys.h"
#include "platform/windows/console/console.h"
#include "platform/windows/disk/disk.h"
#include "platform/windows/process_end.h"

namespace {

const PlatformHelp Help = {
    "Usage: volser [--drive LETTER=PATH ...] [--partition LETTER=N]\n"
    "              [--default LETTER] [--type KEYS]\n",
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

[[noreturn]] void Refuse(const std::string& problem) {
  WriteFailureLine(problem);
  ExitProcess(2);
}

// Help and version go to standard output, redirected or not. Into a file or pipe that cannot take
// them, or with none given, they fail as the Linux build's do, in the same words.
[[noreturn]] void Say(const std::string& text) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0, written = 0;
  const DWORD length = static_cast<DWORD>(text.size());
  if (output != nullptr && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode)) {
    WriteText(STD_OUTPUT_HANDLE, text);
  } else if (output == nullptr || output == INVALID_HANDLE_VALUE) {
    Refuse(std::string("write error: ") + strerror(EBADF));
  } else if (!WriteFile(output, text.data(), length, &written, nullptr) || written != length) {
    const DWORD error = written != length && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : GetLastError();
    const bool full = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
    Refuse(std::string("write error: ") + strerror(full ? ENOSPC : error == ERROR_INVALID_HANDLE ? EBADF : EIO));
  }
  ExitProcess(0);
}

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

int wmain(int argumentCount, wchar_t** arguments) {
  std::vector<std::string> options;
  for (int at = 1; at < argumentCount; ++at) options.push_back(Utf8Of(arguments[at]));
  Configuration configuration;
  const std::string problem = ParseOptions(options, true, configuration);
  if (!problem.empty()) Refuse(problem);
  if (configuration.Asked == Configuration::Action::Help) Say(HelpText(Help));
  if (configuration.Asked == Configuration::Action::Version) Say(VersionText);
  if (configuration.KeysGiven) TypeKeysAhead(configuration.TypedKeys);
  const std::string unserved = MountConfiguredDrives(configuration);
  if (!unserved.empty()) Refuse(unserved);
  const std::string noConsole = OpenConsole(OnConsoleControl);
  // Keys typed ahead need no console: the screen then goes to standard output.
  if (!noConsole.empty() && KeysTypedAhead()) {
    OpenPlainScreen();
  } else if (!noConsole.empty()) {
    Refuse(noConsole);
  }
  RunDialogue();
}
