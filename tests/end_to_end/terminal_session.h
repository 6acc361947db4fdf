// SPDX-License-Identifier: MIT
// The built program on a pseudo-terminal of 80x25, its screen rendered by libvterm as a
// terminal would show it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

struct VTerm;

class TerminalSession {
 public:
  // Start volser with these arguments on a fresh terminal in its ordinary (cooked) mode.
  // Optionally as another user, for what root may do but users may not.
  static constexpr uid_t SameUser = static_cast<uid_t>(-1);
  explicit TerminalSession(const std::vector<std::string>& arguments,
                           const std::string& terminalType = "xterm-256color", uid_t user = SameUser);
  // The same with more of the setting chosen: variables set (or, with an empty value, unset)
  // on top of TERM and LC_ALL, and a command that runs the program (strace, say).
  struct Setting {
    std::string TerminalType = "xterm-256color";
    std::vector<std::pair<std::string, std::string>> Environment;
    std::vector<std::string> Wrapper;
    // Run as a job of a shell with job control: its own process group in the foreground, its
    // parent in the same session, so that a stop really stops it.
    bool AsJob = false;
    // Another build of the program to run, an installed one say, instead of this build's.
    std::string Program;
    // Run as this user instead of the tests' own.
    uid_t User = SameUser;
  };
  TerminalSession(const std::vector<std::string>& arguments, const Setting& setting);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Type these bytes, as the terminal would send them for the keys pressed.
  void Type(const std::string& bytes);
  // Wait until the screen shows the text somewhere; false after the time limit or an exit.
  bool WaitFor(const std::string& text, int milliseconds = 5000);
  // Wait for the program to end and give its exit code (-1 on time out, -signal if killed).
  int WaitForExit(int milliseconds = 5000);
  // Whether the screen shows the text once everything written so far is taken in, waiting for
  // nothing more: what was on screen before the program went into a system call held by strace.
  bool Shows(const std::string& text);
  // Wait until the program (under a wrapper, the wrapper's child) is inside this system call
  // (SYS_pwrite64, say): one that strace holds it in, or a sleep; false after the time limit.
  bool WaitForSystemCall(long number, int milliseconds = 10000);
  // The same, on any of the program's threads.
  bool WaitForSystemCallOnAnyThread(long number, int milliseconds = 10000);
  // Wait until one of the program's threads is inside an openat of this path (one that strace
  // holds it in, say); false after the time limit.
  bool WaitForOpenOf(const std::string& path, int milliseconds = 10000);
  // Wait until the program (any thread) has at least this many descriptors of the block device
  // open for writing: a change has two once it holds the device exclusively.
  bool WaitForWritableOpensOf(dev_t device, int count, int milliseconds = 10000);
  // Wait until the program runs on its main thread alone (whatever it began beside the
  // conversation has ended); false after the time limit.
  bool WaitForOneThread(int milliseconds = 10000);
  // The 25 screen rows, trailing blanks removed.
  std::vector<std::string> Screen() const;
  // The screen up to its last non-blank row.
  std::vector<std::string> UsedScreen() const;
  // The terminal's mode as it is now, and as it was when the program started.
  struct termios ModeNow() const;
  const struct termios& ModeAtStart() const { return StartMode; }
  pid_t Process() const { return Job > 0 ? Job : Child; }
  // The program itself: under a wrapper, the wrapper's child; -1 where there is none yet.
  pid_t Program() const;
  // Every byte the program has written to the terminal so far.
  const std::string& RawOutput() const { return Raw; }
  // Bytes typed but never read by the program, taken from the terminal's input queue once it
  // has ended, as the shell would get them next.
  std::string UnreadInput();

 private:
  // Wait until reached says the program (not its wrapper) is where the test wants it.
  bool WaitForProgramState(const std::function<bool(pid_t program)>& reached, int milliseconds);
  void Start(const std::vector<std::string>& arguments, const Setting& setting, uid_t user);
  bool Pump(int milliseconds);
  bool ScreenHas(const std::string& text) const;

  int Master = -1;
  pid_t Child = -1;
  bool Wrapped = false;
  pid_t Job = -1;
  bool Ended = false;
  int Status = 0;
  VTerm* Terminal = nullptr;
  struct termios StartMode;
  std::string Raw;
  std::string ProgramFolder;  // the copy run by another user, removed at the end
};

// How long a change of a block device may take to be checked on a busy machine: every process's
// descriptors are looked at (a second or more with thousands of processes, more under a tracer),
// and again each time another program opens the device meanwhile.
constexpr int HolderCheckMilliseconds = 60000;

// How a change typed as a user types it came out: the exit code, the screen, and the reason line
// (the line that starts "volser: ", whole; empty where there is none).
struct ChangeOutcome {
  int ExitCode;
  std::vector<std::string> Screen;
  std::string Reason;
};
// The line the program wrote that starts "volser: ", whole; empty where there is none.
std::string ReasonLine(const TerminalSession& session);
// Run volser with these arguments, press c, wait for the question, then y and the digits.
ChangeOutcome RunChange(const std::vector<std::string>& arguments, const std::string& digits = "12ab34cd");

// A process that has this image or device open, as its descriptors in /proc show, of this
// command name where one is given; 0 for none.
pid_t OpenerOf(const struct stat& wanted, const std::string& command = "");

// The command name of a process, as /proc/PID/comm gives it (at most 15 bytes); empty once gone.
std::string CommandOf(pid_t process);

// A process's state letter ('T' stopped by a signal) and parent, as /proc/PID/stat gives them;
// false once it has gone.
bool ReadProcessStatus(pid_t process, char& state, pid_t& parent);

// Bytes a terminal sends for some keys.
namespace keys {
constexpr char Enter[] = "\r";
constexpr char Escape[] = "\x1b";
constexpr char CtrlC[] = "\x03";
constexpr char F1[] = "\x1bOP";
constexpr char F7[] = "\x1b[18~";
constexpr char ShiftF6[] = "\x1b[17;2~";
constexpr char Up[] = "\x1b[A";
}  // namespace keys
