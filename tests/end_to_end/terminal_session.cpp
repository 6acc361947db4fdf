// SPDX-License-Identifier: MIT
// forkpty gives the program a controlling terminal of its own, as a user's shell would.
#include "tests/end_to_end/terminal_session.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vterm.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace {

long long NowMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Another user may not reach the build folder (a clone under a private home, or a mktemp -d
// one): that user runs a copy from a folder anyone may enter.
std::string CopyForAnyUser(std::string& folder) {
  char pattern[] = "/tmp/volser-program-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no folder for the program");
  folder = pattern;
  const std::string program = folder + "/volser";
  std::filesystem::copy_file(VOLSER_BINARY, program);
  chmod(folder.c_str(), 0755);
  chmod(program.c_str(), 0755);
  return program;
}

// The first process found whose parent is this one (strace's one child: the program it runs).
pid_t ChildOf(pid_t parent) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return -1;
  pid_t found = -1;
  while (const struct dirent* entry = readdir(processes)) {
    const std::string name = entry->d_name;
    if (found > 0 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state;
    pid_t itsParent;
    if (ReadProcessStatus(std::stoi(name), state, itsParent) && itsParent == parent) found = std::stoi(name);
  }
  closedir(processes);
  return found;
}

}  // namespace

pid_t OpenerOf(const struct stat& wanted, const std::string& command) {
  const auto same = [&](const struct stat& status) {
    return S_ISBLK(wanted.st_mode) ? S_ISBLK(status.st_mode) && status.st_rdev == wanted.st_rdev
                                   : status.st_dev == wanted.st_dev && status.st_ino == wanted.st_ino;
  };
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return 0;
  pid_t found = 0;
  while (const struct dirent* process = readdir(processes)) {
    if (found != 0 || !isdigit(static_cast<unsigned char>(process->d_name[0]))) continue;
    if (!command.empty() && CommandOf(atoi(process->d_name)) != command) continue;
    const std::string folder = std::string("/proc/") + process->d_name + "/fd";
    DIR* descriptors = opendir(folder.c_str());
    if (descriptors == nullptr) continue;
    while (const struct dirent* descriptor = readdir(descriptors)) {
      struct stat status;
      if (found == 0 && descriptor->d_name[0] != '.' &&
          stat((folder + "/" + descriptor->d_name).c_str(), &status) == 0 && same(status))
        found = atoi(process->d_name);
    }
    closedir(descriptors);
  }
  closedir(processes);
  return found;
}

std::string CommandOf(pid_t process) {
  std::ifstream file("/proc/" + std::to_string(process) + "/comm");
  std::string command;
  std::getline(file, command);
  return command;
}

bool ReadProcessStatus(pid_t process, char& state, pid_t& parent) {
  std::ifstream status("/proc/" + std::to_string(process) + "/stat");
  std::string line;
  if (!std::getline(status, line) || line.rfind(')') == std::string::npos) return false;
  // "pid (comm) state ppid ...": the command may hold spaces and brackets of its own.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  return static_cast<bool>(rest >> state >> parent);
}

TerminalSession::TerminalSession(const std::vector<std::string>& arguments, const std::string& terminalType,
                                 uid_t user) {
  Setting setting;
  setting.TerminalType = terminalType;
  Start(arguments, setting, user);
}

TerminalSession::TerminalSession(const std::vector<std::string>& arguments, const Setting& setting) {
  Start(arguments, setting, setting.User);
}

void TerminalSession::Start(const std::vector<std::string>& arguments, const Setting& setting, uid_t user) {
  memset(&StartMode, 0, sizeof StartMode);
  StartMode.c_iflag = ICRNL | IXON | BRKINT | IUTF8;
  StartMode.c_oflag = OPOST | ONLCR;
  StartMode.c_cflag = CS8 | CREAD | B38400;
  StartMode.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
  StartMode.c_cc[VINTR] = 3;
  StartMode.c_cc[VQUIT] = 28;
  StartMode.c_cc[VERASE] = 127;
  StartMode.c_cc[VKILL] = 21;
  StartMode.c_cc[VEOF] = 4;
  StartMode.c_cc[VMIN] = 1;
  StartMode.c_cc[VSUSP] = 26;
  struct winsize size = {25, 80, 0, 0};
  const std::string program = !setting.Program.empty() ? setting.Program
                              : user == SameUser       ? VOLSER_BINARY
                                                       : CopyForAnyUser(ProgramFolder);
  int report[2] = {-1, -1};
  if (setting.AsJob && pipe(report) != 0) throw std::runtime_error("no pipe");
  Wrapped = !setting.Wrapper.empty();
  Child = forkpty(&Master, nullptr, &StartMode, &size);
  if (Child < 0) throw std::runtime_error("forkpty failed");
  if (Child == 0 && setting.AsJob) {
    // The job-control shell: the program in a process group of its own, in the foreground.
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(0, getpid());
      signal(SIGTTOU, SIG_DFL);
    } else {
      setpgid(job, job);
      if (write(report[1], &job, sizeof job) != sizeof job) _exit(125);
      int status = 0;
      while (waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status)) {
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }
  if (Child == 0) {
    setenv("TERM", setting.TerminalType.c_str(), 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    // A run with no --drive letters the machine's disks: a test names the ones it made, and
    // otherwise the program sees none, never the disks of the machine the tests run on.
    setenv("VOLSER_DISKS", ":", 1);
    for (const auto& [name, value] : setting.Environment) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    if (user != SameUser && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(126);
    std::vector<char*> argv;
    for (const std::string& part : setting.Wrapper) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (setting.AsJob) {
    close(report[1]);
    if (read(report[0], &Job, sizeof Job) != sizeof Job) Job = -1;
    close(report[0]);
  }
  Terminal = vterm_new(25, 80);
  vterm_set_utf8(Terminal, 1);
  vterm_screen_reset(vterm_obtain_screen(Terminal), 1);
}

TerminalSession::~TerminalSession() {
  if (!Ended) {
    kill(Child, SIGKILL);
    waitpid(Child, nullptr, 0);
  }
  close(Master);
  vterm_free(Terminal);
  if (!ProgramFolder.empty()) std::filesystem::remove_all(ProgramFolder);
}

void TerminalSession::Type(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(Master, bytes.data() + done, bytes.size() - done);
    if (put <= 0) return;
    done += put;
  }
}

// Feed whatever the program wrote into the terminal; false once the program has gone.
bool TerminalSession::Pump(int milliseconds) {
  struct pollfd wanted = {Master, POLLIN, 0};
  if (poll(&wanted, 1, milliseconds) <= 0) return true;
  char buffer[4096];
  const ssize_t got = read(Master, buffer, sizeof buffer);
  if (got > 0) {
    Raw.append(buffer, got);
    vterm_input_write(Terminal, buffer, got);
    return true;
  }
  return got < 0 && errno == EINTR;
}

bool TerminalSession::ScreenHas(const std::string& text) const {
  for (const std::string& line : Screen()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool TerminalSession::WaitFor(const std::string& text, int milliseconds) {
  const long long deadline = NowMilliseconds() + milliseconds;
  while (!ScreenHas(text)) {
    const long long left = deadline - NowMilliseconds();
    if (left <= 0 || !Pump(static_cast<int>(std::min<long long>(left, 50)))) return ScreenHas(text);
  }
  return true;
}

int TerminalSession::WaitForExit(int milliseconds) {
  const long long deadline = NowMilliseconds() + milliseconds;
  while (!Ended && NowMilliseconds() < deadline) {
    Pump(20);
    if (waitpid(Child, &Status, WNOHANG) != Child) continue;
    // The last lines may still wait in the terminal after the program has gone.
    struct pollfd wanted = {Master, POLLIN, 0};
    while (poll(&wanted, 1, 0) > 0 && Pump(0)) {
    }
    Ended = true;
  }
  if (!Ended) return -1;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -WTERMSIG(Status);
}

bool TerminalSession::Shows(const std::string& text) {
  struct pollfd wanted = {Master, POLLIN, 0};
  while (poll(&wanted, 1, 0) > 0 && Pump(0)) {
  }
  return ScreenHas(text);
}

pid_t TerminalSession::Program() const { return Wrapped ? ChildOf(Process()) : Process(); }

bool TerminalSession::WaitForProgramState(const std::function<bool(pid_t program)>& reached, int milliseconds) {
  const long long deadline = NowMilliseconds() + milliseconds;
  while (NowMilliseconds() < deadline) {
    const pid_t program = Program();
    if (program > 0 && reached(program)) return true;
    if (!Pump(1)) return false;
  }
  return false;
}

bool TerminalSession::WaitForSystemCall(long number, int milliseconds) {
  return WaitForProgramState(
      [number](pid_t program) {
        // "230 0x0 ..." while blocked in a call, "running" or "-1 ..." otherwise.
        std::ifstream call("/proc/" + std::to_string(program) + "/syscall");
        long now = -1;
        return call >> now && now == number;
      },
      milliseconds);
}

namespace {

// Whether any of the program's threads is in the state, told by its folder in /proc/PID/task.
bool AnyThread(pid_t program, const std::function<bool(const std::string& task)>& reached) {
  const std::string tasks = "/proc/" + std::to_string(program) + "/task/";
  DIR* folder = opendir(tasks.c_str());
  if (folder == nullptr) return false;
  bool inside = false;
  for (const dirent* task; !inside && (task = readdir(folder)) != nullptr;)
    if (task->d_name[0] != '.') inside = reached(tasks + task->d_name);
  closedir(folder);
  return inside;
}

}  // namespace

bool TerminalSession::WaitForSystemCallOnAnyThread(long number, int milliseconds) {
  return WaitForProgramState(
      [number](pid_t program) {
        return AnyThread(program, [number](const std::string& task) {
          std::ifstream call(task + "/syscall");
          long now = -1;
          return call >> now && now == number;
        });
      },
      milliseconds);
}

bool TerminalSession::WaitForWritableOpensOf(dev_t device, int count, int milliseconds) {
  return WaitForProgramState(
      [device, count](pid_t program) {
        const std::string folder = "/proc/" + std::to_string(program);
        DIR* descriptors = opendir((folder + "/fd").c_str());
        if (descriptors == nullptr) return false;
        int writable = 0;
        for (struct dirent* entry; (entry = readdir(descriptors)) != nullptr;) {
          struct stat status;
          if (entry->d_name[0] == '.' || stat((folder + "/fd/" + entry->d_name).c_str(), &status) != 0 ||
              !S_ISBLK(status.st_mode) || status.st_rdev != device)
            continue;
          // "flags:\t0100002": the open's flags in octal, the access mode in the low bits.
          std::ifstream information(folder + "/fdinfo/" + entry->d_name);
          std::string line;
          while (std::getline(information, line))
            if (line.rfind("flags:", 0) == 0 && (std::stoul(line.substr(6), nullptr, 8) & O_ACCMODE) == O_RDWR)
              ++writable;
        }
        closedir(descriptors);
        return writable >= count;
      },
      milliseconds);
}

bool TerminalSession::WaitForOpenOf(const std::string& path, int milliseconds) {
  return WaitForProgramState(
      [&path](pid_t program) {
        return AnyThread(program, [&path, program](const std::string& task) {
          // "257 0xffffff9c 0x7ffc12345678 ...": the call, then its arguments, the path's address second.
          std::ifstream call(task + "/syscall");
          long now = -1;
          std::string directory, address;
          if (!(call >> now >> directory >> address) || now != SYS_openat) return false;
          char opened[512] = {};
          const int memory = open(("/proc/" + std::to_string(program) + "/mem").c_str(), O_RDONLY);
          const ssize_t got =
              pread(memory, opened, sizeof opened - 1, static_cast<off_t>(std::stoull(address, nullptr, 16)));
          if (memory >= 0) close(memory);
          return got > 0 && path == opened;
        });
      },
      milliseconds);
}

bool TerminalSession::WaitForOneThread(int milliseconds) {
  return WaitForProgramState(
      [](pid_t program) {
        std::ifstream status("/proc/" + std::to_string(program) + "/status");
        for (std::string line; std::getline(status, line);)
          if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8)) == 1;
        return false;
      },
      milliseconds);
}

std::vector<std::string> TerminalSession::Screen() const {
  std::vector<std::string> lines;
  VTermScreen* screen = vterm_obtain_screen(Terminal);
  for (int row = 0; row < 25; ++row) {
    char text[80 * 4 + 1];
    const VTermRect rect = {row, row + 1, 0, 80};
    const size_t length = vterm_screen_get_text(screen, text, sizeof text - 1, rect);
    std::string line(text, length);
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> TerminalSession::UsedScreen() const {
  std::vector<std::string> lines = Screen();
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

struct termios TerminalSession::ModeNow() const {
  struct termios mode;
  memset(&mode, 0, sizeof mode);
  tcgetattr(Master, &mode);
  return mode;
}

std::string TerminalSession::UnreadInput() {
  // The other end of the pair, opened anew: the program's queue of unread input is still there.
  const int follower = open(ptsname(Master), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (follower < 0) return "<no terminal>";
  struct termios mode;
  tcgetattr(follower, &mode);
  mode.c_lflag &= ~(ICANON | ECHO);
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  tcsetattr(follower, TCSANOW, &mode);
  std::string unread;
  char buffer[256];
  for (ssize_t got; (got = read(follower, buffer, sizeof buffer)) > 0;) unread.append(buffer, got);
  close(follower);
  return unread;
}

std::string ReasonLine(const TerminalSession& session) {
  // Taken from the bytes written rather than the screen's rows, where a line that wraps at a
  // blank loses it.
  const std::string& raw = session.RawOutput();
  size_t start = raw.find("\nvolser: ");
  start = raw.rfind("volser: ", 0) == 0 ? 0 : start == std::string::npos ? start : start + 1;
  if (start == std::string::npos) return "";
  return raw.substr(start, raw.find_first_of("\r\n", start) - start);
}

ChangeOutcome RunChange(const std::vector<std::string>& arguments, const std::string& digits) {
  TerminalSession session(arguments);
  ChangeOutcome outcome{-100, {}, ""};
  if (!session.WaitFor("Enter the drive letter")) return outcome;
  session.Type("c");
  if (session.WaitFor("Y/N")) session.Type("y" + digits);
  outcome.ExitCode = session.WaitForExit(HolderCheckMilliseconds);
  outcome.Screen = session.Screen();
  outcome.Reason = ReasonLine(session);
  return outcome;
}
