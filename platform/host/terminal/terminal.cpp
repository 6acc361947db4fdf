// SPDX-License-Identifier: MIT
// The console on the controlling terminal, never on standard input or output, in raw mode for
// the run and put back on every way out. Output is drawn through the terminal's own terminfo
// capabilities; the screen behaves as the PC teletype does.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/host/disk/disk.h"
#include "platform/host/disk/system_calls.h"
#include "platform/host/terminal/plain_screen.h"
#include "platform/host/terminal/terminal.h"
#include "platform/host/terminal/typed_keys.h"

namespace {

// How long the rest of an escape sequence may take before a lone Escape key is assumed.
constexpr int EscapeWaitMilliseconds = 50;

int TerminalDescriptor = -1;
struct termios OriginalMode, RawMode;
volatile sig_atomic_t ModeChanged;
bool Utf8;
// No terminal, keys typed ahead: the screen goes to standard output as plain lines.
bool PlainScreen;

// The capabilities the teletype bytes map onto, read once from terminfo.
std::string ClearCapability, BellCapability, BackspaceCapability, ReturnCapability, LineFeedCapability;
std::string Output;
// The bytes of the one key being decoded; nothing past it is read, so that keys typed ahead
// of what the program takes stay in the terminal's queue for whoever reads next.
uint8_t Input[16];
size_t InputLength;

std::string Capability(const char* name, const char* fallback) {
  char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return fallback;
  // Padding such as "$<50>" is delay for hardware terminals, sent as NUL bytes by tputs; a
  // terminal emulator needs none, so it is dropped here.
  std::string plain;
  for (const char* at = value; *at != 0; ++at) {
    const char* end = at[0] == '$' && at[1] == '<' ? strchr(at, '>') : nullptr;
    if (end != nullptr) {
      at = end;
    } else {
      plain.push_back(*at);
    }
  }
  return plain;
}

void FlushOutput() {
  if (PlainScreen) {
    WritePlainScreen(Output);
    Output.clear();
    return;
  }
  size_t done = 0;
  while (done < Output.size()) {
    const ssize_t put = Sys.Write(TerminalDescriptor, Output.data() + done, Output.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;  // a terminal gone away takes the rest of the screen with it
    done += put;
  }
  Output.clear();
}

void OnBreakSignal(int) { BreakRequested = 1; }

// Put the terminal back, then end as the signal would have ended us.
void OnEndSignal(int signalNumber) {
  if (ModeChanged) tcsetattr(TerminalDescriptor, TCSADRAIN, &OriginalMode);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

void OnStopSignal(int);

void Handle(int signalNumber, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a break must end the wait for a key or a lock, so that it is acted on at once.
  action.sa_handler = handler;
  sigaction(signalNumber, &action, nullptr);
}

// Stopped, the shell gets its own mode back; continued, the program takes the terminal again.
// Nothing is redrawn: the screen is as the program left it.
void OnStopSignal(int) {
  const int saved = errno;
  if (ModeChanged) tcsetattr(TerminalDescriptor, TCSADRAIN, &OriginalMode);
  signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);
  // Here again after SIGCONT.
  Handle(SIGTSTP, OnStopSignal);
  if (ModeChanged) tcsetattr(TerminalDescriptor, TCSADRAIN, &RawMode);
  errno = saved;
}

// A stop we could not catch (SIGSTOP) also ends in SIGCONT: take the terminal again then.
void OnContinueSignal(int) {
  const int saved = errno;
  if (ModeChanged) tcsetattr(TerminalDescriptor, TCSADRAIN, &RawMode);
  errno = saved;
}

void InstallSignals() {
  Handle(SIGINT, OnBreakSignal);
  for (int signalNumber : {SIGTERM, SIGHUP, SIGQUIT}) Handle(signalNumber, OnEndSignal);
  Handle(SIGTSTP, OnStopSignal);
  Handle(SIGCONT, OnContinueSignal);
}

void EnterRawMode() {
  struct termios raw = OriginalMode;
  // Input: no CR-to-NL so Enter stays 13, no XON/XOFF so Ctrl-S and Ctrl-Q are keys, no
  // break-to-SIGINT, no parity check, no stripping of the eighth bit.
  raw.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  // Output: no NL-to-CRNL, so a line feed only moves down, as on the PC.
  raw.c_oflag &= ~(OPOST);
  raw.c_cflag |= CS8;
  // Local: no echo, no line editing, no Ctrl-V. Signals stay on for Ctrl-C alone: the break is
  // asynchronous on the PC, noted the moment it is pressed, even while a disk request runs; a
  // key read would see it only once the request is done. NOFLSH keeps the screen's bytes that
  // are on their way when it comes.
  raw.c_lflag &= ~(ECHO | ICANON | IEXTEN);
  raw.c_lflag |= ISIG | NOFLSH;
  raw.c_cc[VINTR] = 3;
  // Ctrl-\ and Ctrl-Z are keys like any other.
  raw.c_cc[VQUIT] = _POSIX_VDISABLE;
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  // A read returns as soon as one byte is there.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  RawMode = raw;
  // Keys typed before the program got here are kept, as the PC's keyboard buffer keeps them.
  if (tcsetattr(TerminalDescriptor, TCSANOW, &raw) == 0) ModeChanged = true;
}

bool WaitForInput(int milliseconds) {
  struct pollfd wanted = {TerminalDescriptor, POLLIN, 0};
  return poll(&wanted, 1, milliseconds) > 0;
}

// One byte more of the key being decoded; false on an interruption, end of input or error.
bool ReadMore() {
  const ssize_t got = Sys.Read(TerminalDescriptor, Input + InputLength, 1);
  if (got <= 0) {
    // The terminal hung up: nobody can answer any more, which the PC knows as a break.
    if (got == 0 || errno != EINTR) BreakRequested = 1;
    return false;
  }
  InputLength += got;
  return true;
}

// The terminal speaks the character set its locale's name says, picked as the C library picks
// it: LC_ALL, else LC_CTYPE, else LANG. The name is enough: loading the locale to ask it took a
// tenth of a run, and a UTF-8 locale that is not installed here still means a UTF-8 terminal.
bool LocaleNamesUtf8() {
  const char* name = nullptr;
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    name = getenv(variable);
    if (name != nullptr && *name != 0) break;
  }
  const char* codeset = name != nullptr ? strchr(name, '.') : nullptr;
  if (codeset == nullptr) return false;
  // "UTF-8", "utf8", "UTF8" alike; a modifier such as "@euro" may follow.
  char normal[8];
  size_t length = 0;
  for (const char* at = codeset + 1; *at != 0 && *at != '@' && length < sizeof normal - 1; ++at) {
    if (*at != '-' && *at != '_') normal[length++] = static_cast<char>(tolower(static_cast<unsigned char>(*at)));
  }
  normal[length] = 0;
  return strcmp(normal, "utf8") == 0;
}

}  // namespace

std::string OpenTerminal() {
  TerminalDescriptor = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (TerminalDescriptor < 0) return std::string("no terminal: ") + strerror(errno);
  if (tcgetattr(TerminalDescriptor, &OriginalMode) != 0) return std::string("no terminal: ") + strerror(errno);
  Utf8 = LocaleNamesUtf8();
  int error = 0;
  // An unknown terminal type is drawn as the common VT100 subset rather than refused.
  if (setupterm(nullptr, TerminalDescriptor, &error) != 0 && setupterm("vt100", TerminalDescriptor, &error) != 0) {
    return "no terminal description (terminfo) for this terminal";
  }
  ClearCapability = Capability("clear", "");
  BellCapability = Capability("bel", "\a");
  BackspaceCapability = Capability("cub1", "\b");
  ReturnCapability = Capability("cr", "\r");
  LineFeedCapability = Capability("ind", "\n");
  // A slow stick keeps a request waiting: what was typed and drawn is shown before it.
  BeforeDiskRequest = FlushOutput;
  InstallSignals();
  EnterRawMode();
  return "";
}

void OpenPlainScreen() {
  if (TerminalDescriptor >= 0) close(TerminalDescriptor);
  TerminalDescriptor = -1;
  PlainScreen = true;
  Utf8 = LocaleNamesUtf8();
  ClearCapability = "\f";
  BellCapability = "\a";
  BackspaceCapability = "\b";
  ReturnCapability = "\r";
  LineFeedCapability = "\n";
  BeforeDiskRequest = FlushOutput;
  InstallSignals();
}

void RestoreTerminal() {
  if (PlainScreen) {
    FlushOutput();
    EndPlainScreen();
  }
  if (TerminalDescriptor < 0) return;
  FlushOutput();
  if (ModeChanged) tcsetattr(TerminalDescriptor, TCSADRAIN, &OriginalMode);
  ModeChanged = false;
}

void DeviceClearScreen() { Output += ClearCapability; }

void DeviceWriteByte(unsigned char byte) {
  switch (byte) {
    case 7: Output += BellCapability; break;
    case 8: Output += BackspaceCapability; break;
    case 10: Output += LineFeedCapability; break;
    case 13: Output += ReturnCapability; break;
    default: DeviceWriteGlyph(byte);
  }
}

void DeviceWriteGlyph(unsigned char code) {
  // Without UTF-8 only printable ASCII can be shown as itself.
  Output += Utf8 || (code >= 0x20 && code < 0x7F) ? GlyphOf(code) : "?";
}

bool DeviceReadKey(KeyStroke& key) {
  // Keys typed ahead (--type) come first, as the keyboard buffer's; with no terminal they are all.
  const TypedKey typed = TakeTypedKey(Utf8, key);
  if (typed != TypedKey::None) return typed == TypedKey::Taken;
  if (PlainScreen) return TypedKeysRanOut();
  // The screen must be up to date before the program waits for a key; keys already typed mean
  // no wait, and the drawing goes out with the next one (one write, not one per digit).
  if (InputLength == 0 && !WaitForInput(0)) FlushOutput();
  for (;;) {
    if (DeviceBreakPending()) return false;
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

// Once a change has begun it is finished and its outcome shown: a break then changes nothing.
bool DeviceBreakPending() { return BreakRequested != 0 && ChangeBegun == 0; }

void EndProcess(unsigned char exitCode) {
  // A break the program acted on leaves no keys behind, as DOS discards them on a break.
  if (exitCode == 255 && TerminalDescriptor >= 0) tcflush(TerminalDescriptor, TCIFLUSH);
  RestoreTerminal();
  // Why the change failed, once the conversation is over: its texts stay exactly as they are.
  if (exitCode == 1) {
    const std::string failure = LastDiskFailure();
    WriteFailureLine(!failure.empty() ? failure : "the drive does not read back the new serial");
  }
  // A signal sent during the change ends the program now, its answer shown.
  DeliverHeldSignals();
  _exit(exitCode);
}
