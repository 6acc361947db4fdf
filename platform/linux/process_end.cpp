// SPDX-License-Identifier: MIT
// Where the Linux halves meet: the wait for a person, and the end of a run (the terminal put
// back, the one line that says why a change did not take effect, and a signal held during the
// change acted on, in that order).
#include <unistd.h>

#include "common/back_end.h"
#include "platform/linux/disk/disk.h"
#include "platform/linux/terminal/terminal.h"

// What the drives keep open for their next request may be wanted by another program while a
// person takes their time.
void WaitingForThePerson() { GiveBackKeptOpening(); }

void EndProcess(unsigned char exitCode) {
  // The child that gives back the watch is made as the drive is shown and not waited for then:
  // until it has let go of its copies, the device and the terminal are held in the run's name.
  WaitForWatchKeeper();
  // A break the program acted on leaves no keys behind, as DOS discards them on a break.
  if (exitCode == 255) DiscardTypeAhead();
  RestoreTerminal();
  // Why the change failed, once the conversation is over: its texts stay exactly as they are.
  if (exitCode == 1) {
    const std::string failure = LastDiskFailure();
    WriteFailureLine(!failure.empty() ? failure : "the drive does not read back the new serial");
  }
  // Said once the screen is done with, as the reason line is.
  if (!DisksLeftOut.empty()) WriteFailureLine(DisksLeftOut);
  // A signal sent during the change ends the program now, its answer shown.
  DeliverHeldSignals();
  _exit(exitCode);
}
