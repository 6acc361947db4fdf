// SPDX-License-Identifier: MIT
// The controlling terminal for the run, never standard input or output: in raw mode, flag by
// flag as the PC keyboard and teletype behave, and put back on every way out, stops and ending
// signals included. The modes are the kernel's own, asked and set by ioctl: the C library's
// tcsetattr asks the terminal again before and after each set, three calls for one. Every call
// on the terminal goes through the system-call table.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/linux/system_calls.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/linux/terminal/terminal_parts.h"
#include "platform/pc/plain_screen.h"

int TerminalDescriptor = -1;
bool Utf8;
bool PlainScreen;

namespace {

const char NoTerminal[] = "no terminal: run it from a terminal, or give the keys with --type";

struct termios OriginalMode, RawMode;
volatile sig_atomic_t ModeChanged;

// Set the mode now, or once the output under way has gone out. The wait for the output ends early
// when a signal comes, our handlers taking none with SA_RESTART: the set is made again, or a
// Ctrl-C at the end would leave the shell's terminal raw.
enum When { Now = TCSETS, AfterOutput = TCSETSW };
int SetMode(When when, struct termios& mode) {
  int result;
  do {
    result = Sys.TerminalMode(TerminalDescriptor, when, &mode);
  } while (result != 0 && errno == EINTR);
  return result;
}

void OnBreakSignal(int) { BreakRequested = 1; }

// Put the terminal back, then end as the signal would have ended us.
void OnEndSignal(int signalNumber) {
  if (ModeChanged) SetMode(AfterOutput, OriginalMode);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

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
  if (ModeChanged) SetMode(AfterOutput, OriginalMode);
  signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);
  // Here again after SIGCONT.
  Handle(SIGTSTP, OnStopSignal);
  if (ModeChanged) SetMode(AfterOutput, RawMode);
  errno = saved;
}

// A stop we could not catch (SIGSTOP) also ends in SIGCONT: take the terminal again then.
void OnContinueSignal(int) {
  const int saved = errno;
  if (ModeChanged) SetMode(AfterOutput, RawMode);
  errno = saved;
}

void InstallSignals() {
  Handle(SIGINT, OnBreakSignal);
  for (int signalNumber : {SIGTERM, SIGHUP, SIGQUIT}) Handle(signalNumber, OnEndSignal);
  Handle(SIGTSTP, OnStopSignal);
  Handle(SIGCONT, OnContinueSignal);
}

// False, with errno, where the terminal does not take the mode.
bool EnterRawMode() {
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
  if (SetMode(Now, raw) != 0) return false;
  ModeChanged = true;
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
  // Our own open of the terminal, so that reading it without blocking is ours alone.
  TerminalDescriptor = Sys.Open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (TerminalDescriptor < 0 || Sys.TerminalMode(TerminalDescriptor, TCGETS, &OriginalMode) != 0) {
    // No controlling terminal (cron, a service, setsid) is said as what to do about it.
    if (errno == ENXIO || errno == ENOTTY || errno == ENOENT) return NoTerminal;
    return std::string("no terminal: ") + strerror(errno);
  }
  Utf8 = LocaleNamesUtf8();
  // An unknown terminal type is drawn as the common VT100 subset rather than refused.
  TerminalCapabilities capabilities;
  if (!ReadTerminalCapabilities(getenv("TERM"), capabilities) && !ReadTerminalCapabilities("vt100", capabilities))
    return "no terminal description (terminfo) for this terminal";
  UseCapabilities(capabilities);
  InstallSignals();
  // Without its own mode the terminal would echo the keys and hold them back until Enter.
  if (!EnterRawMode()) return std::string("the terminal's mode cannot be set: ") + strerror(errno);
  return "";
}

void OpenPlainScreen() {
  if (TerminalDescriptor >= 0) Sys.Close(TerminalDescriptor);
  TerminalDescriptor = -1;
  PlainScreen = true;
  Utf8 = LocaleNamesUtf8();
  UseCapabilities(TerminalCapabilities{"\f", "\a", "\b", "\r", "\n"});
  InstallSignals();
}

void RestoreTerminal() {
  if (PlainScreen) {
    FlushOutput();
    const std::string unwritten = EndPlainScreen();
    if (!unwritten.empty()) WriteFailureLine(unwritten);
  }
  if (TerminalDescriptor < 0) return;
  FlushOutput();
  if (ModeChanged) SetMode(AfterOutput, OriginalMode);
  ModeChanged = false;
}

void DiscardTypeAhead() {
  if (TerminalDescriptor >= 0) Sys.DropTypedInput(TerminalDescriptor);
}
