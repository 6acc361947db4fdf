// SPDX-License-Identifier: MIT
// The one line on standard error that says why, escaped as the PC's host back ends escape it.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "platform/linux/system_calls.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/linux/terminal/terminal_parts.h"
#include "platform/pc/pc.h"

int WriteWhole(int descriptor, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t put = Sys.Write(descriptor, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // A descriptor left non-blocking by whoever gave it to us, full for now, is waited out.
    if (put < 0 && errno == EAGAIN) {
      struct pollfd writable = {descriptor, POLLOUT, 0};
      if (Sys.Wait(&writable, 1, nullptr, nullptr) >= 0 || errno == EINTR) continue;
    }
    if (put < 0) return errno;
    if (put == 0) return EIO;
    done += put;
  }
  return 0;
}

void WriteFailureLine(const std::string& reason) {
  // One write, so that the line is not interleaved with another program's.
  WriteWhole(STDERR_FILENO, "volser: " + EscapedForOneLine(reason) + "\n");
}
