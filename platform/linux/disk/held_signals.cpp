// SPDX-License-Identifier: MIT
// The signals that end or stop the program, held from the first write of a change until the
// conversation has said how the change came out; then acted on by their own defaults. Whoever
// sends one (a supervisor's USR1, timeout's ALRM, a CPU limit's XCPU, a closed terminal's HUP)
// would otherwise end the program between two copies of the serial, or before it has said what
// the medium holds. SIGINT is the break, which the console answers by its own rules; SIGPIPE is
// ignored from the start; SIGKILL and SIGSTOP cannot be held.
#include <signal.h>

#include "platform/linux/disk/disk.h"

namespace {

// Every signal whose default action ends the program or stops it, as signal(7) lists them; the
// real-time signals, whose default is to end it too, are added by range.
constexpr int EndingSignals[] = {SIGHUP,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,  SIGUSR1,
                                 SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                 SIGPROF, SIGIO,   SIGPWR,  SIGSYS,  SIGTSTP,   SIGTTIN, SIGTTOU};
constexpr int StopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
bool Held;
sigset_t MaskBefore;

sigset_t HeldSignals() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signalNumber : EndingSignals) sigaddset(&held, signalNumber);
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) sigaddset(&held, signalNumber);
  return held;
}

bool IsStop(int signalNumber) {
  for (const int stop : StopSignals)
    if (stop == signalNumber) return true;
  return false;
}

}  // namespace

void HoldEndingSignals() {
  if (Held) return;
  const sigset_t held = HeldSignals();
  sigprocmask(SIG_BLOCK, &held, &MaskBefore);
  Held = true;
}

void DeliverHeldSignals() {
  if (!Held) return;
  const sigset_t held = HeldSignals();
  sigset_t pending;
  sigpending(&pending);
  for (int signalNumber = 1; signalNumber <= SIGRTMAX; ++signalNumber) {
    if (!sigismember(&held, signalNumber) || !sigismember(&pending, signalNumber)) continue;
    struct sigaction now;
    if (sigaction(signalNumber, nullptr, &now) != 0) continue;
    // A stop asked for at the very end would only leave a finished program stopped; a signal
    // the program was started with ignored stays ignored; any other acts as its default does.
    if (IsStop(signalNumber)) {
      signal(signalNumber, SIG_IGN);
    } else if (now.sa_handler != SIG_IGN) {
      signal(signalNumber, SIG_DFL);
    }
  }
  Held = false;
  sigprocmask(SIG_SETMASK, &MaskBefore, nullptr);
}
