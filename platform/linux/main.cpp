// SPDX-License-Identifier: MIT
// The machine the program runs on: its own disks lettered as DOS letters a PC's, or images
// mounted as drive letters, as a PC emulator mounts them. The conversation itself reads no
// options.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "platform/linux/disk/disk.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/pc/plain_screen.h"

namespace {

const PlatformHelp Help = {
    "Usage: volser [--drive LETTER=PATH ...] [--partition LETTER=N]\n"
    "              [--default LETTER] [--type KEYS]\n"
    "       volser [--drive LETTER=PATH ...] --list [--json]\n",
    " Without --drive, the drives are the machine's own\n"
    "disks, lettered as DOS letters a PC's; changing one needs root.",
    "  --drive LETTER=PATH     mount PATH as drive LETTER: (A to Z) instead of the\n"
    "                          machine's disks: a FAT12/16/32, exFAT or NTFS volume\n"
    "                          image, a whole-disk image with an MBR or GPT table,\n"
    "                          or a block device\n",
    "                          (default: the first drive mounted)\n",
    "The conversation runs on the controlling terminal. When a request fails, one\n"
    "line on standard error says why, once the conversation is over.\n",
    "no terminal",
};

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

}  // namespace

std::string MountPath(char letter, const std::string& path, unsigned partition) {
  return MapDrive(letter, path, partition);
}

int WriteStandardOutput(const std::string& text) { return WritePlainLine(text); }

std::string OpenScreen() { return OpenTerminal(); }

std::string MountMachineDrives() { return LetterMachineDisks(getenv("VOLSER_DISKS")); }

int main(int argumentCount, char** arguments) {
  KeepStandardDescriptorsTaken();
  // A reader gone from standard error, or from standard output when the screen goes there as
  // plain lines, must neither end the run in the middle of a change nor decide the exit code.
  signal(SIGPIPE, SIG_IGN);
  // The arguments are the bytes they came as: paths are the system's, whatever the locale.
  Launch(std::vector<std::string>(arguments + 1, arguments + argumentCount), Help, true);
}
