// SPDX-License-Identifier: MIT
// The wait for a key and the break: a Ctrl-C that lands after the screen went out but before
// the wait began must still end the wait, or the program sits there until the next key.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/linux/system_calls.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/linux/terminal/terminal_parts.h"

namespace {

void NoteBreak(int) { BreakRequested = 1; }

// The screen goes out, and at that moment the user presses Ctrl-C.
ssize_t WriteThenBreak(int descriptor, const void* buffer, size_t count) {
  const ssize_t put = RealSystemCalls.Write(descriptor, buffer, count);
  raise(SIGINT);
  return put;
}

TEST(KeyboardBreak, ACtrlCBetweenTheScreenAndTheWaitEndsTheWaitAtOnce) {
  // One end stands for the terminal the program reads and writes; the other for the user.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  struct sigaction action = {};
  action.sa_handler = NoteBreak;
  sigemptyset(&action.sa_mask);
  struct sigaction before;
  ASSERT_EQ(sigaction(SIGINT, &action, &before), 0);
  TerminalDescriptor = ends[0];
  BreakRequested = 0;
  Sys.Write = WriteThenBreak;
  DeviceWriteByte('1');

  // Should the break be missed, the wait lasts until this key comes and the key is taken.
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(write(ends[1], "k", 1), 1);
  });
  KeyStroke key = {};
  const bool gotKey = DeviceReadKey(key);
  user.join();

  EXPECT_FALSE(gotKey) << "took the key '" << key.Character << "' after the break";
  EXPECT_TRUE(DeviceBreakPending());
  // The next test in this process starts with no break asked for.
  BreakRequested = 0;
  Sys = RealSystemCalls;
  TerminalDescriptor = -1;
  sigaction(SIGINT, &before, nullptr);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
