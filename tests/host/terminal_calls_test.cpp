// SPDX-License-Identifier: MIT
// The terminal half's calls through the system-call table, failed where a failure matters: the
// terminal's mode asked, set and put back, on a pseudo-terminal that the swapped open hands out
// for /dev/tty; the wait for a key; the reason line's write to standard error. Each fault is aimed
// at a call by its kind and what it asks for (the mode set now, the mode put back once the output
// is out, a write to standard error), never by its place among the calls.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/linux/system_calls.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/linux/terminal/terminal_parts.h"

namespace {

// What the swapped calls do and what they saw; table entries are plain functions, so it is global.
struct TerminalPlan {
  std::string Terminal;  // the pseudo-terminal's own end, opened for /dev/tty
  // The mode request that fails, how, and how many times from its first call (-1: every time).
  unsigned long FailedRequest = 0;
  int Error = 0;
  int Failures = 0;
  // Standard error's writes: every byte taken, and the calls made.
  enum class Effect { Takes, InterruptedOnce, TakesHalf, ReaderGone, TakesNothing, FullForNow } Write = Effect::Takes;
  std::string Written;
  int Writes = 0;
  bool RoomWaitedFor = false;
} Plan;

int OpenPseudoTerminal(const char* path, int flags) {
  return RealSystemCalls.Open(strcmp(path, "/dev/tty") == 0 ? Plan.Terminal.c_str() : path, flags);
}

int FaultyTerminalMode(int descriptor, unsigned long request, void* mode) {
  if (request == Plan.FailedRequest && Plan.Failures != 0) {
    if (Plan.Failures > 0) --Plan.Failures;
    errno = Plan.Error;
    return -1;
  }
  return RealSystemCalls.TerminalMode(descriptor, request, mode);
}

ssize_t StandardErrorWrite(int descriptor, const void* buffer, size_t count) {
  if (descriptor != STDERR_FILENO) return RealSystemCalls.Write(descriptor, buffer, count);
  using Effect = TerminalPlan::Effect;
  const int call = ++Plan.Writes;
  size_t taken = count;
  switch (Plan.Write) {
    case Effect::Takes: break;
    case Effect::InterruptedOnce:
      if (call == 1) return errno = EINTR, -1;
      break;
    case Effect::TakesHalf: taken = count > 1 ? count / 2 : count; break;
    case Effect::ReaderGone: return errno = EPIPE, -1;
    case Effect::TakesNothing: return 0;
    case Effect::FullForNow:
      // Until the writer waits for room; one that never does gives up at last.
      if (!Plan.RoomWaitedFor) return errno = call < 100 ? EAGAIN : EPIPE, -1;
      break;
  }
  Plan.Written.append(static_cast<const char*>(buffer), taken);
  return static_cast<ssize_t>(taken);
}

int WaitForStandardError(struct pollfd* descriptors, nfds_t count, const struct timespec* limit, const sigset_t* mask) {
  if (count == 1 && descriptors[0].fd == STDERR_FILENO && (descriptors[0].events & POLLOUT) != 0) {
    Plan.RoomWaitedFor = true;
    descriptors[0].revents = POLLOUT;
    return 1;
  }
  return RealSystemCalls.Wait(descriptors, count, limit, mask);
}

class TerminalCalls : public testing::Test {
 protected:
  void SetUp() override {
    Plan = TerminalPlan{};
    Leader = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(Leader, 0);
    ASSERT_EQ(grantpt(Leader), 0);
    ASSERT_EQ(unlockpt(Leader), 0);
    Plan.Terminal = ptsname(Leader);
    // Our own look at the terminal's mode, as the shell left it: echoed, by lines.
    Watch = open(Plan.Terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(Watch, 0);
    ASSERT_EQ(tcgetattr(Watch, &Cooked), 0);
    ASSERT_TRUE((Cooked.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON));
    setenv("TERM", "vt100", 1);
    Sys.Open = OpenPseudoTerminal;
    Sys.TerminalMode = FaultyTerminalMode;
    Sys.Write = StandardErrorWrite;
    Sys.Wait = WaitForStandardError;
  }
  void TearDown() override {
    RestoreTerminal();
    Sys = RealSystemCalls;
    if (TerminalDescriptor >= 0) close(TerminalDescriptor);
    TerminalDescriptor = -1;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) signal(signalNumber, SIG_DFL);
    // The next test in this process starts with no break asked for.
    BreakRequested = 0;
    if (Watch >= 0) close(Watch);
    if (Leader >= 0) close(Leader);
  }
  // Whether the terminal is in the program's raw mode: no echo, no lines.
  bool Raw() {
    struct termios now;
    EXPECT_EQ(tcgetattr(Watch, &now), 0);
    return (now.c_lflag & (ECHO | ICANON)) == 0;
  }
  // Whether the terminal has the mode it was found in, flag by flag.
  bool AsFound() {
    struct termios now;
    EXPECT_EQ(tcgetattr(Watch, &now), 0);
    return now.c_iflag == Cooked.c_iflag && now.c_oflag == Cooked.c_oflag && now.c_cflag == Cooked.c_cflag &&
           now.c_lflag == Cooked.c_lflag;
  }
  int Leader = -1, Watch = -1;
  struct termios Cooked;
};

// The mode asked for, set and put back, each failed: a terminal whose mode is not the program's
// is no terminal for the conversation (the keys would come echoed, a line at a time), and
// whatever came of the run the terminal is left in the mode it was found in. An interruption is
// no failure: the call is made again.
TEST_F(TerminalCalls, AModeThatCannotBeAskedOrSetIsNoTerminalAndTheModeIsPutBackWhatever) {
  struct Case {
    const char* Name;
    unsigned long Request;
    int Error, Failures;
    const char* Reason;  // what OpenTerminal answers
    bool RawDuringTheRun;
  };
  const Case cases[] = {
      {"asked, not a terminal", TCGETS, ENOTTY, -1, "no terminal: run it from a terminal, or give the keys with --type",
       false},
      {"asked, failing", TCGETS, EIO, -1, "no terminal: Input/output error", false},
      {"set, failing", TCSETS, EIO, -1, "the terminal's mode cannot be set: Input/output error", false},
      {"set, interrupted once", TCSETS, EINTR, 1, "", true},
      {"put back, interrupted once", TCSETSW, EINTR, 1, "", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Plan.FailedRequest = test.Request;
    Plan.Error = test.Error;
    Plan.Failures = test.Failures;
    EXPECT_EQ(OpenTerminal(), test.Reason);
    EXPECT_EQ(Raw(), test.RawDuringTheRun);
    RestoreTerminal();
    EXPECT_TRUE(AsFound());
    if (TerminalDescriptor >= 0) close(TerminalDescriptor);
    TerminalDescriptor = -1;
  }
}

// A wait for a key that fails leaves nobody to answer: the run is broken off, as when the
// terminal hangs up, and no key that comes later is taken for the answer.
TEST_F(TerminalCalls, AWaitForAKeyThatFailsBreaksTheRunOff) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  TerminalDescriptor = ends[0];
  BreakRequested = 0;
  Sys.Wait = [](struct pollfd*, nfds_t, const struct timespec*, const sigset_t*) { return errno = ENOMEM, -1; };
  // Should the failure go unseen, the wait lasts until this key comes and the key is taken.
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(write(ends[1], "k", 1), 1);
  });
  KeyStroke key = {};
  const bool gotKey = DeviceReadKey(key);
  user.join();
  EXPECT_FALSE(gotKey) << "took the key '" << key.Character << "'";
  EXPECT_TRUE(DeviceBreakPending());
  TerminalDescriptor = -1;
  close(ends[0]);
  close(ends[1]);
}

// The reason line's write to standard error: interrupted or taken in parts it goes on to the
// line's end; a descriptor that is full for now (one left non-blocking) is waited for; one that
// takes no more (its reader gone, nothing taken) loses the line and is not tried again.
TEST_F(TerminalCalls, TheReasonLineIsWrittenWholeOrGivenUpAtOnce) {
  using Effect = TerminalPlan::Effect;
  const std::string line = "volser: the image is gone\n";
  struct Case {
    const char* Name;
    Effect How;
    bool Whole;
    int MostWrites;
  };
  const Case cases[] = {
      {"taken", Effect::Takes, true, 1},
      {"interrupted once", Effect::InterruptedOnce, true, 2},
      {"taken half at a time", Effect::TakesHalf, true, static_cast<int>(line.size())},
      {"full for now", Effect::FullForNow, true, 2},
      {"reader gone", Effect::ReaderGone, false, 1},
      {"nothing taken", Effect::TakesNothing, false, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Plan.Write = test.How;
    Plan.Written.clear();
    Plan.Writes = 0;
    Plan.RoomWaitedFor = false;
    WriteFailureLine("the image is gone");
    EXPECT_EQ(Plan.Written, test.Whole ? line : "");
    EXPECT_GE(Plan.Writes, 1);
    EXPECT_LE(Plan.Writes, test.MostWrites);
  }
}

}  // namespace
