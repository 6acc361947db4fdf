// SPDX-License-Identifier: MIT
// The screen as plain text on standard output, for a run with keys typed ahead and no terminal
// (cron, CI, a pipe): each screen line as a line of text, with no escape sequences.
#pragma once

#include <string>

// The teletype's bytes as the terminal half draws them, its capabilities set to the bare control
// bytes: glyphs (UTF-8 or ASCII), \r, \n, \b, \a, and \f for a cleared screen. Each finished line
// goes out at once, its trailing blanks dropped.
void WritePlainScreen(const std::string& bytes);
// At the end: the line under way, if it holds anything, goes out too, and a write that failed
// is said on standard error.
void EndPlainScreen();
