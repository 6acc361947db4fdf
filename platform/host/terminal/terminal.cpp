// The console on the controlling terminal, never on standard input or output, in raw mode for
// the run and put back on every way out. Output is drawn through the terminal's own terminfo
// capabilities; the screen behaves as the PC teletype does.
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/host/terminal/terminal.h"
#include "platform/host/disk/system_calls.h"

namespace {

// How long the rest of an escape sequence may take before a lone Escape key is assumed.
constexpr int EscapeWaitMilliseconds = 50;

int TerminalDescriptor = -1;
struct termios OriginalMode;
bool ModeChanged;
bool Utf8;
volatile sig_atomic_t BreakRequested;

// The capabilities the teletype bytes map onto, read once from terminfo.
std::string ClearCapability, BellCapability, BackspaceCapability, ReturnCapability, LineFeedCapability;
std::string Output;
uint8_t Input[64];
size_t InputLength;

std::string Capability(const char* name, const char* fallback) {
  char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return fallback;
  // Padding such as "$<5>" is for hardware terminals; expand it through tputs to drop it.
  static std::string* target;
  std::string expanded;
  target = &expanded;
  tputs(value, 1, [](int character) {
    target->push_back(static_cast<char>(character));
    return character;
  });
  return expanded;
}

void FlushOutput() {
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

void InstallSignals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a break must end the wait for a key, so that it is acted on at once.
  action.sa_handler = OnBreakSignal;
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = OnEndSignal;
  for (int signalNumber : {SIGTERM, SIGHUP, SIGQUIT}) sigaction(signalNumber, &action, nullptr);
}

void EnterRawMode() {
  struct termios raw = OriginalMode;
  // Input: no CR-to-NL so Enter stays 13, no XON/XOFF so Ctrl-S and Ctrl-Q are keys, no
  // break-to-SIGINT, no parity check, no stripping of the eighth bit.
  raw.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  // Output: no NL-to-CRNL, so a line feed only moves down, as on the PC.
  raw.c_oflag &= ~(OPOST);
  raw.c_cflag |= CS8;
  // Local: no echo, no line editing, no Ctrl-C/Ctrl-Z signals (Ctrl-C is read as the break
  // key), no Ctrl-V.
  raw.c_lflag &= ~(ECHO | ICANON | IEXTEN | ISIG);
  // A read returns as soon as one byte is there.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Keys typed before the program got here are kept, as the PC's keyboard buffer keeps them.
  if (tcsetattr(TerminalDescriptor, TCSANOW, &raw) == 0) ModeChanged = true;
}

bool WaitForInput(int milliseconds) {
  struct pollfd wanted = {TerminalDescriptor, POLLIN, 0};
  return poll(&wanted, 1, milliseconds) > 0;
}

// One read of whatever the terminal has; false on an interruption, end of input or error.
bool ReadMore() {
  const ssize_t got = Sys.Read(TerminalDescriptor, Input + InputLength, sizeof Input - InputLength);
  if (got <= 0) {
    // The terminal hung up: nobody can answer any more, which the PC knows as a break.
    if (got == 0 || errno != EINTR) BreakRequested = 1;
    return false;
  }
  InputLength += got;
  return true;
}

}  // namespace

std::string OpenTerminal() {
  TerminalDescriptor = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (TerminalDescriptor < 0) return std::string("no terminal: ") + strerror(errno);
  if (tcgetattr(TerminalDescriptor, &OriginalMode) != 0) return std::string("no terminal: ") + strerror(errno);
  setlocale(LC_CTYPE, "");
  Utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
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
  InstallSignals();
  EnterRawMode();
  return "";
}

void RestoreTerminal() {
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
    // Without UTF-8 only printable ASCII can be shown as itself.
    default: Output += Utf8 || (byte >= 0x20 && byte < 0x7F) ? GlyphOf(byte) : "?";
  }
}

bool DeviceReadKey(KeyStroke& key) {
  // The screen must be up to date before the program waits for a key; keys already typed mean
  // no wait, and the drawing goes out with the next one (one write, not one per digit).
  if (InputLength == 0 && !WaitForInput(0)) FlushOutput();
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

void EndProcess(unsigned char exitCode) {
  RestoreTerminal();
  _exit(exitCode);
}
