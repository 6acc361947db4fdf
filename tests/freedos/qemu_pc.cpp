// SPDX-License-Identifier: MIT
// QEMU's machine protocol is JSON, one message a line: an answer carries "return" or "error",
// anything else (events) is skipped.
#include "tests/freedos/qemu_pc.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/dos/layout.h"

namespace {

// Starts QEMU as a child process and drives it over a Unix socket. Command carries every request:
// it writes one JSON line and blocks until the answer comes, so requests never overlap. Screen has
// QEMU dump guest memory into a file in Folder and reads that back, and the waits call Screen
// repeatedly until their check holds. Typed characters become key names that go out as send-key
// requests. Process and Qmp are -1 while there is no child or no connection.
long long NowMilliseconds() {
  struct timespec now;
  // The monotonic clock does not jump when the system time is set, so deadlines built on it hold.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

std::string KeyName(char character) {
  if ((character >= 'a' && character <= 'z') || (character >= '0' && character <= '9'))
    return std::string(1, character);
  // A capital goes out as its unshifted key: 'C' gives "c".
  if (character >= 'A' && character <= 'Z') return std::string(1, static_cast<char>(character - 'A' + 'a'));
  switch (character) {
    case '\r': return "ret";
    case ' ': return "spc";
    case ';': return "semicolon";
  }
  return "";
}

}  // namespace

QemuPc::QemuPc(const std::string& bootFloppy, const std::string& secondFloppy,
               const std::vector<std::string>& hardDisks, const std::string& folder)
    : Folder(folder) {
  const std::string socketPath = folder + "/qmp.sock";
  std::vector<std::string> arguments = {"qemu-system-i386",
                                        "-display",
                                        "none",
                                        "-m",
                                        "16",
                                        "-no-reboot",
                                        "-boot",
                                        "a",
                                        "-qmp",
                                        "unix:" + socketPath + ",server=on,wait=off",
                                        "-drive",
                                        "if=floppy,index=0,format=raw,file=" + bootFloppy};
  if (!secondFloppy.empty()) {
    arguments.insert(arguments.end(), {"-drive", "if=floppy,index=1,format=raw,file=" + secondFloppy});
  }
  // The position in the list becomes the IDE index, so the order of hardDisks is the order of the
  // disks in the PC.
  for (size_t index = 0; index < hardDisks.size(); ++index) {
    arguments.insert(arguments.end(),
                     {"-drive", "if=ide,index=" + std::to_string(index) + ",format=raw,file=" + hardDisks[index]});
  }
  Process = fork();
  if (Process == 0) {
    // argv points into the strings of arguments, which must stay unchanged until execvp, and ends
    // with the null pointer that execvp requires.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit ends the child without running exit handlers or
    // flushing stream buffers inherited from the parent.
    _exit(127);
  }
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // string::copy adds no terminator; the zeroed address supplies it, as the last byte is never
  // copied over.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  // QEMU creates its socket some time after the fork, so connecting is retried up to 100 times, 50
  // ms apart, or about 5 seconds. If no attempt succeeds, Qmp stays -1 and Started() is false.
  for (int attempt = 0; attempt < 100 && Qmp < 0; ++attempt) {
    const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      Qmp = connection;
    } else {
      close(connection);
      usleep(50 * 1000);
    }
  }
  // QMP takes no other command before this one. The greeting QEMU sends first holds neither
  // "return" nor "error", so Command skips it.
  if (Qmp >= 0 && !Command(R"({"execute":"qmp_capabilities"})")) {
    close(Qmp);
    Qmp = -1;
  }
}

QemuPc::~QemuPc() {
  if (Qmp >= 0) close(Qmp);
  // After Quit, Process is -1 and this is passed over; otherwise the child is killed and then
  // reaped, so that no zombie stays behind.
  if (Process > 0) {
    kill(Process, SIGKILL);
    waitpid(Process, nullptr, 0);
  }
}

bool QemuPc::Command(const std::string& json) {
  if (Qmp < 0) return false;
  const std::string line = json + "\n";
  if (write(Qmp, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  const long long deadline = NowMilliseconds() + 10000;
  for (;;) {
    // One read may bring part of a line or several lines. With an event and an answer in Pending,
    // the first pass drops the event and the second returns; an incomplete line waits for the next
    // read.
    for (size_t end; (end = Pending.find('\n')) != std::string::npos;) {
      const std::string message = Pending.substr(0, end);
      Pending.erase(0, end + 1);
      if (message.find("\"return\"") != std::string::npos) return true;
      if (message.find("\"error\"") != std::string::npos) return false;
    }
    struct pollfd wanted = {Qmp, POLLIN, 0};
    // The time left is worked out anew on each pass, so a stream of events cannot stretch the 10
    // seconds.
    const long long left = deadline - NowMilliseconds();
    if (left <= 0 || poll(&wanted, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(Qmp, buffer, sizeof buffer);
    if (got <= 0) return false;
    Pending.append(buffer, got);
  }
}

bool QemuPc::ChangeSecondFloppy(const std::string& image) {
  return Command(R"({"execute":"blockdev-change-medium","arguments":{"device":"floppy1","filename":")" + image +
                 R"(","format":"raw"}})");
}

// Takes two dumps: first the word that gives the displayed page's offset, then that page. On
// failure the result still has DOS_TEXT_ROWS rows, all empty, so callers may index it.
std::vector<std::string> QemuPc::Screen() {
  const std::string dump = Folder + "/screen.bin";
  std::vector<std::string> rows(DOS_TEXT_ROWS);
  // The page on display starts where the BIOS data area's word at 0040:004E says.
  constexpr unsigned pageStart = (DOS_BIOS_DATA_SEGMENT << DOS_PARAGRAPH_SHIFT) + DOS_BIOS_PAGE_START;
  if (!Command(R"({"execute":"pmemsave","arguments":{"val":)" + std::to_string(pageStart) +
               R"(,"size":2,"filename":")" + dump + "\"}}"))
    return rows;
  std::ifstream start(dump, std::ios::binary);
  const std::string offset{std::istreambuf_iterator<char>(start), {}};
  if (offset.size() != 2) return rows;
  // The word is little-endian: bytes 00h 10h give 1000h. The casts keep bytes of 80h and above
  // from turning negative.
  const unsigned page = static_cast<unsigned char>(offset[0]) | static_cast<unsigned char>(offset[1]) << 8;
  if (!Command(R"({"execute":"pmemsave","arguments":{"val":)" +
               std::to_string((DOS_TEXT_SEGMENT << DOS_PARAGRAPH_SHIFT) + page) + R"(,"size":)" +
               std::to_string(DOS_TEXT_PAGE_BYTES) + R"(,"filename":")" + dump + "\"}}"))
    return rows;
  std::ifstream file(dump, std::ios::binary);
  const std::string memory{std::istreambuf_iterator<char>(file), {}};
  for (size_t row = 0; row < DOS_TEXT_ROWS && memory.size() >= DOS_TEXT_PAGE_BYTES; ++row) {
    // Character and attribute bytes alternate; the characters are kept.
    for (size_t column = 0; column < DOS_TEXT_COLUMNS; ++column)
      rows[row].push_back(memory[(row * DOS_TEXT_COLUMNS + column) * DOS_TEXT_CELL_BYTES]);
    // On a row of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole row is
    // erased.
    rows[row].erase(rows[row].find_last_not_of(' ') + 1);
  }
  return rows;
}

// The check runs at least once, each time on a fresh screen. The limit is tested only between
// checks, so a slow screen read can overrun it.
bool QemuPc::WaitUntil(const std::function<bool(const Rows&)>& check, int milliseconds) {
  const long long deadline = NowMilliseconds() + milliseconds;
  do {
    if (check(Screen())) return true;
    usleep(50 * 1000);
  } while (NowMilliseconds() < deadline);
  return false;
}

// Text already on the screen counts too, and it must lie within a single row to be found.
bool QemuPc::WaitFor(const std::string& text, int milliseconds) {
  return WaitUntil(
      [&text](const Rows& rows) {
        for (const std::string& row : rows)
          if (row.find(text) != std::string::npos) return true;
        return false;
      },
      milliseconds);
}

// Keys in one call are held down together, as Ctrl and Pause are for CtrlBreak; Type therefore
// makes a separate call for each character.
void QemuPc::SendKeys(const std::vector<std::string>& qcodes) {
  std::string keys;
  for (const std::string& qcode : qcodes)
    keys += std::string(keys.empty() ? "" : ",") + R"({"type":"qcode","data":")" + qcode + "\"}";
  Command(R"({"execute":"send-key","arguments":{"keys":[)" + keys + "]}}");
  // The keyboard controller takes a key at a time; a short pause keeps fast typing in order.
  usleep(30 * 1000);
}

void QemuPc::Type(const std::string& characters) {
  for (const char character : characters) SendKeys({KeyName(character)});
}

void QemuPc::CtrlBreak() { SendKeys({"ctrl", "pause"}); }

void QemuPc::Quit() {
  Command(R"({"execute":"quit"})");
  // Returns only once QEMU has exited; clearing Process afterwards keeps the destructor from
  // signalling a process ID that is no longer ours.
  if (Process > 0) waitpid(Process, nullptr, 0);
  Process = -1;
}
