// SPDX-License-Identifier: MIT
// The machine the program runs on: Windows' own drive letters, as DOS had them, and for image
// work image files mounted as letters over them. The conversation itself reads no options.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "dialogue/dialogue.h"
#include "platform/windows/console/console.h"
#include "platform/windows/disk/disk.h"

namespace {

const char Usage[] =
    "Usage: volser [--drive LETTER=PATH ...] [--partition LETTER=N] [--default LETTER]\n"
    "Show a drive's volume serial number and, if wanted, replace it with eight\n"
    "hexadecimal digits. The drives are the machine's own letters; changing one\n"
    "needs an elevated Command Prompt.\n"
    "\n"
    "  --drive LETTER=PATH     mount PATH as drive LETTER: (A to Z) instead of the\n"
    "                          machine's own: a FAT12/16/32, exFAT or NTFS volume\n"
    "                          image, a whole-disk image with an MBR or GPT table,\n"
    "                          or a volume (\\\\.\\X:, \\\\?\\Volume{...} as mountvol\n"
    "                          lists it, or the folder it is mounted in)\n"
    "  --partition LETTER=N    use partition N (1 = the table's first slot) of that\n"
    "                          drive's disk; by default the first FAT, exFAT or\n"
    "                          NTFS one\n"
    "  --default LETTER        the drive a key other than a letter selects\n"
    "                          (default: the first drive mounted, else the\n"
    "                          current drive)\n"
    "  -h, --help              show this help and exit\n"
    "  -V, --version           show the version and exit\n"
    "\n"
    "When a request fails, one line on standard error says why, once the\n"
    "conversation is over.\n"
    "Exit codes: 0 done; 1 a change was asked for and did not take effect;\n"
    "2 could not start (the reason on standard error); 255 broken off (Ctrl-C).\n";

const char Version[] = "volser " VOLSER_VERSION
                       "\n"
                       "Copyright (C) 2026 the volser developers.\n"
                       "License MIT: <https://opensource.org/license/mit>.\n"
                       "This is free software: you are free to change and redistribute it.\n"
                       "There is NO WARRANTY, to the extent permitted by law.\n";

[[noreturn]] void Refuse(const std::string& problem) {
  WriteFailureLine(problem);
  ExitProcess(2);
}

// Help and version go to standard output, redirected or not. Into a file or pipe that cannot take
// them, or with none given, they fail as the Linux build's do, in the same words.
[[noreturn]] void Say(const char* text) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0, written = 0;
  const DWORD length = static_cast<DWORD>(strlen(text));
  if (output != nullptr && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode)) {
    WriteText(STD_OUTPUT_HANDLE, text);
  } else if (output == nullptr || output == INVALID_HANDLE_VALUE) {
    Refuse(std::string("write error: ") + strerror(EBADF));
  } else if (!WriteFile(output, text, length, &written, nullptr) || written != length) {
    const DWORD error = written != length && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : GetLastError();
    const bool full = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
    Refuse(std::string("write error: ") + strerror(full ? ENOSPC : error == ERROR_INVALID_HANDLE ? EBADF : EIO));
  }
  ExitProcess(0);
}

char DriveLetter(const std::wstring& text, const char* option) {
  const wchar_t first = text.empty() ? 0 : text[0];
  const wchar_t letter = first >= L'a' && first <= L'z' ? first - L'a' + L'A' : first;
  if (letter < L'A' || letter > L'Z')
    Refuse(std::string(option) + " needs a drive letter A to Z, not '" + Utf8Of(text) + "'");
  return static_cast<char>(letter);
}

// LETTER=VALUE, with the value non-empty.
char SplitAssignment(const std::wstring& text, const char* option, std::wstring& value) {
  if (text.size() < 3 || text[1] != L'=') {
    Refuse(std::string(option) + " needs LETTER=" + (std::string(option) == "--drive" ? "PATH" : "N") + ", not '" +
           Utf8Of(text) + "'");
  }
  value = text.substr(2);
  return DriveLetter(text, option);
}

unsigned PartitionNumber(const std::wstring& text) {
  wchar_t* end = nullptr;
  const unsigned long number = wcstoul(text.c_str(), &end, 10);
  if (*end != 0 || text[0] < L'1' || text[0] > L'9' || number > 256)
    Refuse("--partition needs a partition number from 1 to 256, not '" + Utf8Of(text) + "'");
  return static_cast<unsigned>(number);
}

}  // namespace

int wmain(int argumentCount, wchar_t** arguments) {
  std::wstring paths[26];
  unsigned partitions[26] = {};
  char order[26];
  unsigned mapped = 0;
  char defaultDrive = 0;
  for (int at = 1; at < argumentCount; ++at) {
    std::wstring option = arguments[at], value;
    // --option=value as well as --option value.
    const size_t equals = option.find(L'=');
    const bool joined = option.rfind(L"--", 0) == 0 && equals != std::wstring::npos;
    if (joined) {
      value = option.substr(equals + 1);
      option.resize(equals);
    }
    if (option == L"-h" || option == L"--help") Say(Usage);
    if (option == L"-V" || option == L"--version") Say(Version);
    if (option != L"--drive" && option != L"--partition" && option != L"--default") {
      if (option.rfind(L"-", 0) == 0) Refuse("unknown option '" + Utf8Of(arguments[at]) + "' (see volser --help)");
      Refuse("unexpected argument '" + Utf8Of(arguments[at]) + "' (see volser --help)");
    }
    if (!joined) {
      if (at + 1 == argumentCount) Refuse(Utf8Of(option) + " needs a value (see volser --help)");
      value = arguments[++at];
    }
    std::wstring assigned;
    if (option == L"--drive") {
      const char letter = SplitAssignment(value, "--drive", assigned);
      if (!paths[letter - 'A'].empty()) Refuse(std::string("drive ") + letter + ": is mounted twice");
      paths[letter - 'A'] = assigned;
      order[mapped++] = letter;
    } else if (option == L"--partition") {
      const char letter = SplitAssignment(value, "--partition", assigned);
      partitions[letter - 'A'] = PartitionNumber(assigned);
    } else {
      if (value.size() != 1) Refuse("--default needs one drive letter, not '" + Utf8Of(value) + "'");
      defaultDrive = DriveLetter(value, "--default");
    }
  }
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (partitions[letter - 'A'] != 0 && paths[letter - 'A'].empty())
      Refuse(std::string("--partition names drive ") + letter + ":, which is not mounted");
  }
  // Every drive mounted is looked at now: one that cannot be served is refused before the
  // conversation.
  for (unsigned index = 0; index < mapped; ++index) {
    const std::string problem = MapDrive(order[index], paths[order[index] - 'A'], partitions[order[index] - 'A']);
    if (!problem.empty()) Refuse(problem);
  }
  if (defaultDrive != 0 && !SetDefaultDrive(defaultDrive))
    Refuse(std::string("--default names drive ") + defaultDrive + ":, which this machine does not have");
  const std::string problem = OpenConsole();
  if (!problem.empty()) Refuse(problem);
  RunDialogue();
}
