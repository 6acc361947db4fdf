// SPDX-License-Identifier: MIT
// The screen: the PC teletype's bytes drawn with the terminal's own capabilities, gathered and
// written once before each wait for a key or a disk, so a screen is one write.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "platform/linux/system_calls.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/linux/terminal/terminal_parts.h"
#include "platform/pc/pc.h"
#include "platform/pc/plain_screen.h"

namespace {

TerminalCapabilities Capabilities;
std::string Output;

}  // namespace

int WritePlainLine(const std::string& line) { return WriteWhole(STDOUT_FILENO, line); }

void UseCapabilities(const TerminalCapabilities& capabilities) { Capabilities = capabilities; }

void FlushOutput() {
  if (PlainScreen) {
    WritePlainScreen(Output);
    Output.clear();
    return;
  }
  size_t done = 0;
  while (TerminalDescriptor >= 0 && done < Output.size()) {
    const ssize_t put = Sys.Write(TerminalDescriptor, Output.data() + done, Output.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // The terminal is open without blocking, for the keys: a full output queue is waited out.
    if (put < 0 && errno == EAGAIN) {
      // Stopped or slow, the terminal is the person's to let go: nothing is held meanwhile.
      WaitingForThePerson();
      struct pollfd writable = {TerminalDescriptor, POLLOUT, 0};
      if (Sys.Wait(&writable, 1, nullptr, nullptr) >= 0 || errno == EINTR) continue;
    }
    if (put <= 0) break;  // a terminal gone away takes the rest of the screen with it
    done += put;
  }
  Output.clear();
}

void DeviceClearScreen() { Output += Capabilities.Clear; }

void DeviceWriteByte(unsigned char byte) {
  switch (byte) {
    case 7: Output += Capabilities.Bell; break;
    case 8: Output += Capabilities.Backspace; break;
    case 10: Output += Capabilities.LineFeed; break;
    case 13: Output += Capabilities.Return; break;
    default: DeviceWriteGlyph(byte);
  }
}

void DeviceWriteGlyph(unsigned char code) {
  // Without UTF-8 only printable ASCII can be shown as itself.
  Output += Utf8 || (code >= 0x20 && code < 0x7F) ? GlyphOf(code) : "?";
}
