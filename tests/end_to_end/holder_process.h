// SPDX-License-Identifier: MIT
// A child process that holds something open (and maybe locked) until it is killed, for the tests
// of what volser says and does while another program has a volume.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

class Holder {
 public:
  // take runs in the child; Ready once it has returned true there.
  explicit Holder(const std::function<bool()>& take) {
    int ready[2];
    if (pipe(ready) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      if (!take()) _exit(1);
      (void)!write(ready[1], "x", 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte;
    Ready = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
  }
  pid_t Pid = -1;
  bool Ready = false;
};
