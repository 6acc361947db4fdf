// SPDX-License-Identifier: MIT
// The end of a run on Windows: the console put back, then the one line that says why a change
// did not take effect.
#include "common/back_end.h"
#include "platform/windows/console/console.h"
#include "platform/windows/disk/disk.h"

void EndProcess(unsigned char exitCode) {
  // A break the program acted on leaves no keys behind, as DOS discards them on a break.
  if (exitCode == 255) DiscardTypeAhead();
  RestoreConsole();
  if (exitCode == 1) {
    const std::string failure = LastDiskFailure();
    WriteFailureLine(!failure.empty() ? failure : "the drive does not read back the new serial");
  }
  ExitProcess(exitCode);
}
