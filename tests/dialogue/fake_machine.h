// SPDX-License-Identifier: MIT
// An in-memory PC for the conversation: a scripted keyboard, an 80x25 teletype screen, and drives
// whose media-ID records and request outcomes a test chooses. Each run is a forked process, so
// the program's variables start at zero every time, as they do in a real start.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "volumeserial/volumeserial.h"

namespace fake {

// A key as the script gives it: a character, an extended key, or the break request.
struct Key {
  uint8_t Character;
  uint8_t ScanCode;
  bool Break;
};
Key Char(char character);
Key Extended(uint8_t scanCode);
Key BreakKey();
std::vector<Key> Chars(const std::string& characters);

struct Drive {
  bool Present = false;
  MediaIdRecord Record = {};
  bool RefuseSet = false;         // the set request answers carry set
  bool SetWritesNothing = false;  // carry clear, but the serial stays as it was
  // Carry clear, nothing written, and the record handed over filled with the drive's own, as a
  // DOS that answers the set as a read does.
  bool SetAnswersAsARead = false;
  // The first SetsStoredOtherwise sets answer carry clear and store StoredOtherwise instead of the
  // serial handed over, as DOSBox-X stores 00001234 for 00000000; later sets store what they get.
  unsigned SetsStoredOtherwise = 0;
  uint32_t StoredOtherwise = 0;
  // From this set on (1 the first) the set request answers carry set; 0 for none.
  unsigned SetsRefusedFrom = 0;
  // From this read on (1 the first) the read request answers carry set; 0 for none.
  unsigned ReadsFailFrom = 0;
};

struct Request {
  char Kind;  // 'G' for the read request, 'S' for the set request
  uint8_t Drive;
  MediaIdRecord Record;
};

struct Outcome {
  int ExitCode;                    // 256 + n: the program waited for a key with none left in the script
  std::vector<std::string> Lines;  // the 25 screen rows, trailing blanks removed
  std::string Transcript;          // every byte written, in order
  std::vector<Request> Requests;
  unsigned KeysRead;
  Drive Drives[27];
  unsigned CursorRow, CursorColumn;
};

struct Machine {
  Drive Drives[27];  // index 1 is A: ... 26 is Z:
  unsigned DefaultDrive = 3;
  std::vector<Key> Keys;
};

MediaIdRecord RecordWithSerial(uint32_t serial);
// Run the program once on the machine and report what it left behind.
Outcome Run(const Machine& machine);
// The screen rows up to the last non-blank one.
std::vector<std::string> UsedLines(const Outcome& outcome);

}  // namespace fake
