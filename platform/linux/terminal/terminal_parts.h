// SPDX-License-Identifier: MIT
// The terminal half's files and what each gives the others: every name that crosses a file of
// this folder, grouped by the file that defines it. terminal.h is what the rest of the back
// end sees.
#pragma once

#include <string>

// terminfo.cpp: the capabilities the teletype's control bytes are drawn with.
struct TerminalCapabilities {
  std::string Clear, Bell, Backspace, Return, LineFeed;
};
// The capabilities of a terminal type from its compiled terminfo entry; false where there is
// no readable entry for it.
bool ReadTerminalCapabilities(const char* type, TerminalCapabilities& capabilities);

// terminal_mode.cpp: the controlling terminal, and what the run learnt of it at the start.
// The terminal's descriptor, -1 with none.
extern int TerminalDescriptor;
// True when the terminal speaks UTF-8, as its locale's name says.
extern bool Utf8;
// True when there is no terminal and the screen goes to standard output as plain lines.
extern bool PlainScreen;

// failure_line.cpp: the reason line, and the write both it and the plain screen go out by.
// Write the text in one go where the descriptor takes it, going on after interruptions and
// short writes and waiting while it is full; a descriptor that takes no more (a closed pipe, a full disk) loses the
// rest and nothing else. The errno of the write that failed, or 0.
int WriteWhole(int descriptor, const std::string& text);

// screen_output.cpp: the screen's bytes, gathered and written in one go.
// Draw the teletype's control bytes with these from now on.
void UseCapabilities(const TerminalCapabilities& capabilities);
// Write what has been drawn since the last flush.
void FlushOutput();
