// SPDX-License-Identifier: MIT
// The keyboard: keys typed ahead by the launcher first, then the terminal's bytes one at a time,
// decoded into the PC's keystrokes. Nothing past the key being decoded is read, so that keys
// typed ahead of what the program takes stay in the terminal's queue for whoever reads next.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include "platform/linux/system_calls.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/linux/terminal/terminal_parts.h"
#include "platform/pc/pc.h"
#include "platform/pc/typed_keys.h"

volatile sig_atomic_t BreakRequested;

namespace {

// How long the rest of an escape sequence may take before a lone Escape key is assumed.
constexpr int EscapeWaitMilliseconds = 50;

uint8_t Input[16];
size_t InputLength;

// A wait for a key, or a shorter one with milliseconds of 0 or more. A Ctrl-C that came since
// the keys were last looked at ends it at once: the signal is held from the look at the flag
// until the wait has begun, which lets it in, so it cannot fall between the two.
bool WaitForInput(int milliseconds) {
  sigset_t breakSignal, usual;
  sigemptyset(&breakSignal);
  sigaddset(&breakSignal, SIGINT);
  sigprocmask(SIG_BLOCK, &breakSignal, &usual);
  bool ready = false;
  if (BreakRequested) {
    errno = EINTR;
  } else {
    struct pollfd wanted = {TerminalDescriptor, POLLIN, 0};
    const struct timespec limit = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    ready = Sys.Wait(&wanted, 1, milliseconds < 0 ? nullptr : &limit, &usual) > 0;
  }
  const int saved = errno;
  sigprocmask(SIG_SETMASK, &usual, nullptr);
  errno = saved;
  return ready;
}

// One byte more of the key being decoded; false on an interruption, end of input or error. The
// terminal is read without blocking: keys already typed need no wait, and only when none is
// there does the screen go out before the program waits for one.
bool ReadMore() {
  for (;;) {
    const ssize_t got = Sys.Read(TerminalDescriptor, Input + InputLength, 1);
    if (got > 0) {
      InputLength += got;
      return true;
    }
    if (got < 0 && errno == EAGAIN) {
      // Given back before the screen goes out too: a slow terminal can hold up its write.
      WaitingForThePerson();
      FlushOutput();
      if (WaitForInput(-1)) continue;
      if (errno == EINTR) return false;
    }
    // The terminal hung up: nobody can answer any more, which the PC knows as a break.
    if (got == 0 || errno != EINTR) BreakRequested = 1;
    return false;
  }
}

}  // namespace

bool DeviceReadKey(KeyStroke& key) {
  // Keys typed ahead (--type) come first, as the keyboard buffer's; with no terminal they are all.
  const TypedKey typed = TakeTypedKey(Utf8, key);
  if (typed == TypedKey::Break) BreakRequested = 1;
  if (typed != TypedKey::None) return typed == TypedKey::Taken;
  if (PlainScreen) {
    WriteFailureLine(TypedKeysRanOut);
    BreakRequested = 1;
    return false;
  }
  for (;;) {
    if (BreakRequested) return false;
    if (InputLength == 0 && !ReadMore()) return false;
    bool isBreak = false;
    size_t used = DecodeKey(Input, InputLength, true, Utf8, key, isBreak);
    if (used == 0) {
      // Part of a sequence: wait briefly for the rest, or take what came on its own.
      const bool more = InputLength < sizeof Input && WaitForInput(EscapeWaitMilliseconds);
      if (more && !ReadMore()) return false;
      if (!more) used = DecodeKey(Input, InputLength, false, Utf8, key, isBreak);
      if (used == 0) continue;
    }
    memmove(Input, Input + used, InputLength - used);
    InputLength -= used;
    if (isBreak) {
      BreakRequested = 1;
      return false;
    }
    if (key.Character != 0 || key.ScanCode != 0) return true;
  }
}

bool DeviceBreakPending() { return BreakRequested != 0; }

void DeviceShowScreen() { FlushOutput(); }
