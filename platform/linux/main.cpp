// SPDX-License-Identifier: MIT
// The machine the program runs on: images mounted as drive letters, as a PC emulator mounts
// them. The conversation itself reads no options.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "platform/linux/disk/disk.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/pc/plain_screen.h"

namespace {

const PlatformHelp Help = {
    "Usage: volser --drive LETTER=PATH [--drive LETTER=PATH ...]\n"
    "              [--partition LETTER=N] [--default LETTER] [--type KEYS]\n"
    "       volser --drive LETTER=PATH [--drive LETTER=PATH ...] --list [--json]\n",
    "",
    "  --drive LETTER=PATH     mount PATH as drive LETTER: (A to Z): a FAT12/16/32,\n"
    "                          exFAT or NTFS volume image, a whole-disk image with\n"
    "                          an MBR or GPT table, or a block device\n",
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

int main(int argumentCount, char** arguments) {
  KeepStandardDescriptorsTaken();
  // A reader gone from standard error, or from standard output when the screen goes there as
  // plain lines, must neither end the run in the middle of a change nor decide the exit code.
  signal(SIGPIPE, SIG_IGN);
  // The arguments are the bytes they came as: paths are the system's, whatever the locale.
  Launch(std::vector<std::string>(arguments + 1, arguments + argumentCount), Help, false);
}
