// SPDX-License-Identifier: MIT
// The help and the version, one text for every host build; the help names what differs by
// platform (whose drives there are, what a drive may be mounted from, where the screen is).
#include "launcher/launcher.h"

std::string HelpText(const PlatformHelp& platform) {
  return std::string(platform.Synopsis) +
         "Show a drive's volume serial number and, if wanted, replace it with eight\n"
         "hexadecimal digits." +
         platform.Drives +
         "\n"
         "\n" +
         platform.DriveOption +
         "  --partition LETTER=N    use partition N (1 = the table's first slot) of that\n"
         "                          drive's disk; by default the first FAT, exFAT or\n"
         "                          NTFS one\n"
         "  --default LETTER        the drive a key other than a letter selects\n" +
         platform.DefaultOption +
         "  --type KEYS             put KEYS in the keyboard buffer before the\n"
         "                          conversation (\\e Escape, \\r Enter, \\xHH a byte);\n"
         "                          with " +
         platform.NoScreen +
         ", the screen goes to standard\n"
         "                          output as plain text\n"
         "  --list                  list the drives, one line each: the letter, what it\n"
         "                          is mounted to, the file system, the serial, the\n"
         "                          label, and who has it where a change would be\n"
         "                          refused, on standard output\n"
         "  --json                  with --list, the list as one JSON array\n"
         "  -h, --help              show this help and exit\n"
         "  -V, --version           show the version and exit\n"
         "\n" +
         platform.Screen +
         "Exit codes: 0 done; 1 a change was asked for and did not take effect;\n"
         "2 could not start (the reason on standard error); 255 broken off (Ctrl-C, or\n"
         "with " +
         platform.NoScreen + " the typed keys ran out).\n";
}

const char VersionText[] = "volser " VOLSER_VERSION
                           "\n"
                           "Copyright (C) 2026 the volser developers.\n"
                           "License MIT: <https://opensource.org/license/mit>.\n"
                           "This is free software: you are free to change and redistribute it.\n"
                           "There is NO WARRANTY, to the extent permitted by law.\n";
