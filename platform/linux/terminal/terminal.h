// SPDX-License-Identifier: MIT
// The Linux terminal half: the controlling terminal as the PC's screen and keyboard.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common/back_end.h"

// Set when the user asks to break off: by the Ctrl-C signal, the key, or the terminal gone.
extern volatile sig_atomic_t BreakRequested;

// Take the controlling terminal for the run; an error text when there is none.
std::string OpenTerminal();
// With no terminal but keys typed ahead: the screen as plain lines on standard output.
void OpenPlainScreen();
// Put the terminal back as it was found; safe to call more than once.
void RestoreTerminal();
// Drop the keys typed and not yet read, as DOS does on a break.
void DiscardTypeAhead();
// Called as the keyboard or the screen begins to wait for the person (defined where the two
// halves meet).
void WaitingForThePerson();

// Write "volser: " and the reason, escaped, as one line on standard error.
void WriteFailureLine(const std::string& reason);
