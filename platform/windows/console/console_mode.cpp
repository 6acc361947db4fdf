// SPDX-License-Identifier: MIT
// The console for the run: its own input and screen buffer (CONIN$, CONOUT$), never the
// redirectable standard handles; raw input, Ctrl-C and Ctrl-Break as the break, and the modes
// put back on every way out.
#include "platform/pc/plain_screen.h"
#include "platform/windows/console/console.h"
#include "platform/windows/system_calls.h"

HANDLE ConsoleInput = INVALID_HANDLE_VALUE;
HANDLE ConsoleOutput = INVALID_HANDLE_VALUE;
bool PlainScreen;
volatile LONG BreakRequested;
HANDLE BreakEvent;

namespace {

DWORD InputModeAtStart, OutputModeAtStart;
volatile LONG ModesTaken;

}  // namespace

void RequestBreak() {
  InterlockedExchange(&BreakRequested, 1);
  if (BreakEvent != nullptr) SetEvent(BreakEvent);
}

std::string OpenConsole(PHANDLER_ROUTINE onControl) {
  ConsoleInput = Win.Open(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
  ConsoleOutput = Win.Open(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
  if (ConsoleInput == INVALID_HANDLE_VALUE || ConsoleOutput == INVALID_HANDLE_VALUE ||
      !GetConsoleMode(ConsoleInput, &InputModeAtStart) || !GetConsoleMode(ConsoleOutput, &OutputModeAtStart))
    return "no console: run volser in a Command Prompt window";
  BreakEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (BreakEvent == nullptr || !SetConsoleCtrlHandler(onControl, TRUE)) return "cannot take Ctrl-C for the console";
  InterlockedExchange(&ModesTaken, 1);
  // Keys one at a time, unechoed; Ctrl-C comes to the control handler, not as a key. Quick Edit stays as
  // the user set it.
  const DWORD kept = InputModeAtStart & (ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE);
  SetConsoleMode(ConsoleInput, ENABLE_PROCESSED_INPUT | kept);
  // The teletype's line feed goes down only, as the PC's does; consoles that do not know the
  // setting keep their own.
  const DWORD output = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
  if (!SetConsoleMode(ConsoleOutput, output | DISABLE_NEWLINE_AUTO_RETURN)) SetConsoleMode(ConsoleOutput, output);
  return "";
}

void OpenPlainScreen() { PlainScreen = true; }

void RestoreConsole() {
  if (PlainScreen) {
    FlushScreen();
    const std::string unwritten = EndPlainScreen();
    if (!unwritten.empty()) WriteFailureLine(unwritten);
    PlainScreen = false;
  }
  if (InterlockedExchange(&ModesTaken, 0) == 0) return;
  FlushScreen();
  SetConsoleMode(ConsoleInput, InputModeAtStart);
  SetConsoleMode(ConsoleOutput, OutputModeAtStart);
}

void DiscardTypeAhead() {
  if (ConsoleInput != INVALID_HANDLE_VALUE) FlushConsoleInputBuffer(ConsoleInput);
}
