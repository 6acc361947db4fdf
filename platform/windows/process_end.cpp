// SPDX-License-Identifier: MIT
// The end of a run on Windows: the console put back, then the one line that says why a change
// did not take effect; and the end Windows brings, the console closed, a log-off or a shut-down.
#include "platform/windows/process_end.h"

#include "common/back_end.h"
#include "platform/windows/console/console.h"
#include "platform/windows/disk/disk.h"

// Runs on a thread of its own: the break is only noted. Where Windows sends the close of the
// window, a log-off or a shut-down here (not to every console program alike), the process ends
// once this returns, and Windows waits about five seconds for it: a change under way is let
// finish first, then the console is put back. What holds whatever ends the process is the order
// of the change's writes, which keeps one copy valid.
BOOL WINAPI OnConsoleControl(DWORD event) {
  RequestBreak();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  SettleChanges(4500);
  RestoreConsole();
  return FALSE;
}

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
