// SPDX-License-Identifier: MIT
// The machine the program runs on: images mounted as drive letters, as a PC emulator mounts
// them. The conversation itself reads no options.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dialogue/dialogue.h"
#include "platform/linux/disk/disk.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/pc/typed_keys.h"

namespace {

const char Usage[] =
    "Usage: volser --drive LETTER=PATH [--drive LETTER=PATH ...]\n"
    "              [--partition LETTER=N] [--default LETTER] [--type KEYS]\n"
    "Show a drive's volume serial number and, if wanted, replace it with eight\n"
    "hexadecimal digits.\n"
    "\n"
    "  --drive LETTER=PATH     mount PATH as drive LETTER: (A to Z): a FAT12/16/32,\n"
    "                          exFAT or NTFS volume image, a whole-disk image with\n"
    "                          an MBR or GPT table, or a block device\n"
    "  --partition LETTER=N    use partition N (1 = the table's first slot) of that\n"
    "                          drive's disk; by default the first FAT, exFAT or\n"
    "                          NTFS one\n"
    "  --default LETTER        the drive a key other than a letter selects\n"
    "                          (default: the first drive mounted)\n"
    "  --type KEYS             put KEYS in the keyboard buffer before the\n"
    "                          conversation (\\e Escape, \\r Enter, \\xHH a byte);\n"
    "                          with no terminal, the screen goes to standard\n"
    "                          output as plain text\n"
    "  -h, --help              show this help and exit\n"
    "  -V, --version           show the version and exit\n"
    "\n"
    "The conversation runs on the controlling terminal. When a request fails, one\n"
    "line on standard error says why, once the conversation is over.\n"
    "Exit codes: 0 done; 1 a change was asked for and did not take effect;\n"
    "2 could not start (the reason on standard error); 255 broken off (Ctrl-C, or\n"
    "with no terminal the typed keys ran out).\n";

const char Version[] = "volser " VOLSER_VERSION
                       "\n"
                       "Copyright (C) 2026 the volser developers.\n"
                       "License MIT: <https://opensource.org/license/mit>.\n"
                       "This is free software: you are free to change and redistribute it.\n"
                       "There is NO WARRANTY, to the extent permitted by law.\n";

[[noreturn]] void Refuse(const std::string& problem) {
  WriteFailureLine(problem);
  exit(2);
}

// A standard descriptor left closed by the caller would be taken by the next open, the
// terminal's say, and the reason line would be drawn over the screen. Taken for reading only, a
// closed output still fails each write as a closed one does (EBADF), and says so.
void KeepStandardDescriptorsTaken() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != descriptor) close(opened);
  }
}

// Help and version, which are all the run does: an output that cannot take them is a failure.
[[noreturn]] void Print(const char* text) {
  if (fputs(text, stdout) == EOF || fflush(stdout) == EOF) Refuse(std::string("write error: ") + strerror(errno));
  exit(0);
}

char DriveLetter(const char* text, const char* option) {
  const char letter = text[0] >= 'a' && text[0] <= 'z' ? static_cast<char>(text[0] - 'a' + 'A') : text[0];
  if (letter < 'A' || letter > 'Z') Refuse(std::string(option) + " needs a drive letter A to Z, not '" + text + "'");
  return letter;
}

// LETTER=VALUE, with the value non-empty.
char SplitAssignment(const char* text, const char* option, std::string& value) {
  const char* equals = strchr(text, '=');
  if (equals == nullptr || equals != text + 1 || equals[1] == 0) {
    Refuse(std::string(option) + " needs LETTER=" + (strcmp(option, "--drive") == 0 ? "PATH" : "N") + ", not '" + text +
           "'");
  }
  value = equals + 1;
  return DriveLetter(text, option);
}

unsigned PartitionNumber(const std::string& text) {
  char* end = nullptr;
  const unsigned long number = strtoul(text.c_str(), &end, 10);
  if (*end != 0 || text[0] < '1' || text[0] > '9' || number > 256) {
    Refuse("--partition needs a partition number from 1 to 256, not '" + text + "'");
  }
  return static_cast<unsigned>(number);
}

}  // namespace

int main(int argumentCount, char** arguments) {
  static const option Options[] = {
      {"drive", required_argument, nullptr, 'd'},
      {"partition", required_argument, nullptr, 'p'},
      {"default", required_argument, nullptr, 'D'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"type", required_argument, nullptr, 't'},
      {nullptr, 0, nullptr, 0},
  };
  KeepStandardDescriptorsTaken();
  // A reader gone from standard error, or from standard output when the screen goes there as
  // plain lines, must neither end the run in the middle of a change nor decide the exit code.
  signal(SIGPIPE, SIG_IGN);
  std::string paths[26];
  unsigned partitions[26] = {};
  char order[26];
  unsigned mapped = 0;
  char defaultDrive = 0;
  opterr = 0;
  for (;;) {
    const int choice = getopt_long(argumentCount, arguments, ":hV", Options, nullptr);
    if (choice == -1) break;
    std::string value;
    switch (choice) {
      case 'd': {
        const char letter = SplitAssignment(optarg, "--drive", value);
        if (!paths[letter - 'A'].empty()) Refuse(std::string("drive ") + letter + ": is mounted twice");
        paths[letter - 'A'] = value;
        order[mapped++] = letter;
        break;
      }
      case 'p': {
        const char letter = SplitAssignment(optarg, "--partition", value);
        partitions[letter - 'A'] = PartitionNumber(value);
        break;
      }
      case 'D':
        if (strlen(optarg) != 1) Refuse(std::string("--default needs one drive letter, not '") + optarg + "'");
        defaultDrive = DriveLetter(optarg, "--default");
        break;
      case 't': {
        const std::string problem = AddTypedKeys(optarg);
        if (!problem.empty()) Refuse(problem);
        break;
      }
      case 'h': Print(Usage);
      case 'V': Print(Version);
      case ':': Refuse(std::string(arguments[optind - 1]) + " needs a value (see volser --help)");
      default:
        // A short option's letter may sit inside a group such as -ab: name the letter.
        if (optopt != 0) Refuse(std::string("unknown option '-") + static_cast<char>(optopt) + "' (see volser --help)");
        Refuse(std::string("unknown option '") + arguments[optind - 1] + "' (see volser --help)");
    }
  }
  if (optind < argumentCount)
    Refuse(std::string("unexpected argument '") + arguments[optind] + "' (see volser --help)");
  if (mapped == 0) Refuse("no drive mounted: give at least one --drive LETTER=PATH (see volser --help)");
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (partitions[letter - 'A'] != 0 && paths[letter - 'A'].empty()) {
      Refuse(std::string("--partition names drive ") + letter + ":, which is not mounted");
    }
  }
  // Every drive is looked at now: one that cannot be served is refused before the conversation.
  for (unsigned index = 0; index < mapped; ++index) {
    const std::string problem = MapDrive(order[index], paths[order[index] - 'A'], partitions[order[index] - 'A']);
    if (!problem.empty()) Refuse(problem);
  }
  if (defaultDrive != 0 && !SetDefaultDrive(defaultDrive)) {
    Refuse(std::string("--default names drive ") + defaultDrive + ":, which is not mounted");
  }
  const std::string problem = OpenTerminal();
  // Keys typed ahead need no terminal: the screen then goes to standard output.
  if (!problem.empty() && KeysTypedAhead()) {
    OpenPlainScreen();
  } else if (!problem.empty()) {
    Refuse(problem);
  }
  RunDialogue();
}
