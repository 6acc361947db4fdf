// SPDX-License-Identifier: MIT
// The Windows console half: the Win32 console as the PC's screen and keyboard.
#pragma once

#include <windows.h>

#include <string>

#include "common/back_end.h"

// Take the console for the run (its input and screen buffer, whatever the standard handles
// are), its control events going to onControl; an error text when there is none. The handler is
// the back end's, where the console meets the disk half (process_end.h): it notes Ctrl-C and
// Ctrl-Break by RequestBreak, and the console's close lets a change finish first.
std::string OpenConsole(PHANDLER_ROUTINE onControl);
// With no console but keys typed ahead: the screen as plain lines on standard output.
void OpenPlainScreen();
// Put the console's modes back as they were found; safe to call more than once.
void RestoreConsole();
// Drop the keys typed and not yet read, as DOS does on a break.
void DiscardTypeAhead();
// Write what has been drawn since the last flush.
void FlushScreen();

// The console's input and screen buffer, INVALID_HANDLE_VALUE without a console.
extern HANDLE ConsoleInput, ConsoleOutput;
// True when there is no console and the screen goes to standard output as plain lines.
extern bool PlainScreen;
// Note the break: the core acts on it, and a wait for a key ends.
void RequestBreak();
// Set when the user asks to break off (Ctrl-C, Ctrl-Break, the console closed); BreakEvent is
// signalled at the same time, so that a wait for a key ends.
extern volatile LONG BreakRequested;
extern HANDLE BreakEvent;

// The PC keystroke a console key event stands for; false for one that is no key (a key-up, a
// modifier on its own, a character outside code page 437).
bool KeyOf(const KEY_EVENT_RECORD& event, KeyStroke& key);

// Write "volser: " and the reason, escaped, as one line on standard error.
void WriteFailureLine(const std::string& reason);
// Write UTF-8 text in one go to a standard handle (STD_OUTPUT_HANDLE, say), as the console
// shows it or, redirected, as its bytes.
void WriteText(DWORD standardHandle, const std::string& text);
