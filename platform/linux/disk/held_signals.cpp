// SPDX-License-Identifier: MIT
// The signals that end or stop the program, held from the first write of a change until the
// conversation has said how the change came out; then delivered as they were sent.
#include <signal.h>

#include "platform/linux/disk/disk.h"

namespace {

constexpr int EndingSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
bool Held;
sigset_t MaskBefore;

}  // namespace

void HoldEndingSignals() {
  if (Held) return;
  sigset_t held;
  sigemptyset(&held);
  for (const int signalNumber : EndingSignals) sigaddset(&held, signalNumber);
  sigprocmask(SIG_BLOCK, &held, &MaskBefore);
  Held = true;
}

void DeliverHeldSignals() {
  if (!Held) return;
  sigset_t pending;
  sigpending(&pending);
  // A stop asked for at the very end would only leave a finished program stopped.
  for (const int signalNumber : EndingSignals) {
    if (signalNumber == SIGTSTP || !sigismember(&pending, signalNumber)) continue;
    signal(signalNumber, SIG_DFL);
  }
  if (sigismember(&pending, SIGTSTP)) signal(SIGTSTP, SIG_IGN);
  Held = false;
  sigprocmask(SIG_SETMASK, &MaskBefore, nullptr);
}
