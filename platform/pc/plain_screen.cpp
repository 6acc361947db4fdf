// SPDX-License-Identifier: MIT
// The plain-text screen: one line of character cells and a cursor, as the PC teletype moves it,
// written to standard output line by line.
#include "platform/pc/plain_screen.h"

#include <errno.h>
#include <string.h>

#include <vector>

namespace {

// The cells of the line the cursor is on, each one glyph's bytes.
std::vector<std::string> Cells;
size_t Column;
// The first write that failed; the conversation goes on to its answer all the same.
int WriteError;

void EmitLine() {
  size_t used = Cells.size();
  while (used > 0 && Cells[used - 1] == " ") --used;
  std::string line;
  for (size_t index = 0; index < used; ++index) line += Cells[index];
  const int error = WritePlainLine(line + "\n");
  if (WriteError == 0) WriteError = error;
  Cells.clear();
}

void Put(const std::string& glyph) {
  if (Column >= Cells.size()) Cells.resize(Column + 1, " ");
  Cells[Column++] = glyph;
}

}  // namespace

void WritePlainScreen(const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const unsigned char byte = static_cast<unsigned char>(bytes[at]);
    switch (byte) {
      case '\r': Column = 0; break;
      case '\b':
        if (Column > 0) --Column;
        break;
      case '\a': break;
      case '\n': {
        // Down one line, the cursor staying in its column.
        EmitLine();
        Cells.resize(Column, " ");
        break;
      }
      case '\f':
        // A cleared screen: what was on the line under way has been shown; start afresh.
        if (!Cells.empty()) EmitLine();
        Column = 0;
        break;
      default: {
        // One glyph: a byte of ASCII, or one whole UTF-8 character.
        size_t length = 1;
        while (at + length < bytes.size() && (static_cast<unsigned char>(bytes[at + length]) & 0xC0) == 0x80) ++length;
        Put(bytes.substr(at, length));
        at += length;
        continue;
      }
    }
    ++at;
  }
}

std::string EndPlainScreen() {
  bool blank = true;
  for (const std::string& cell : Cells) blank = blank && cell == " ";
  if (!blank) EmitLine();
  Cells.clear();
  Column = 0;
  // A screen nobody could read (a full disk, a closed output) is said once; the exit code still
  // tells what happened to the drive.
  const int error = WriteError;
  WriteError = 0;
  return error != 0 && error != EPIPE ? std::string("write error: ") + strerror(error) : std::string();
}
