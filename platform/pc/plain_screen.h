// SPDX-License-Identifier: MIT
// The screen as plain text on standard output, for a run with keys typed ahead and no terminal
// or console (cron, CI, a pipe): each screen line as a line of text, with no escape sequences.
#pragma once

#include <string>

// The teletype's bytes as the screen draws them, with the bare control bytes: glyphs (UTF-8 or
// ASCII), \r, \n, \b, \a, and \f for a cleared screen. Each finished line goes out at once by
// WritePlainLine, its trailing blanks dropped.
void WritePlainScreen(const std::string& bytes);
// At the end: the line under way, if it holds anything, goes out too. The reason line for a write
// that failed (not for a reader gone, which is theirs to know), else empty.
std::string EndPlainScreen();

// What each platform defines: write the line whole to standard output; 0, or the errno that
// stands for the failure of its write.
int WritePlainLine(const std::string& line);
