// SPDX-License-Identifier: MIT
// What the drive read before the first set of the run, and what it has read since: a drive that
// keeps another serial than any handed to it, the old one handed back included, leaves "not
// changed" true of the change but not of the medium, and the reason line says what it holds.
#include <stdio.h>
#include <string.h>

#include "platform/pc/pc.h"

namespace {

struct SerialsSeen {
  bool SetAsked = false;
  uint8_t Before[4];
  bool Known = false;  // a read since the last set succeeded
  uint8_t Now[4];
};
SerialsSeen Seen;

// Most significant byte first, as the screen shows a serial.
std::string SerialText(const uint8_t serial[4]) {
  char text[9];
  snprintf(text, sizeof text, "%02X%02X%02X%02X", serial[3], serial[2], serial[1], serial[0]);
  return text;
}

}  // namespace

// What the drive read before the set may be gone now.
void NoteSerialSet() {
  Seen.SetAsked = true;
  Seen.Known = false;
}

void NoteSerialRead(const uint8_t* serial) {
  if (!Seen.SetAsked) {
    if (serial != nullptr) memcpy(Seen.Before, serial, 4);
    return;
  }
  Seen.Known = serial != nullptr;
  if (serial != nullptr) memcpy(Seen.Now, serial, 4);
}

void ForgetSerialsNoted() { Seen = SerialsSeen{}; }

std::string WithSerialHeld(const std::string& reason) {
  if (!Seen.Known || memcmp(Seen.Now, Seen.Before, 4) == 0) return reason;
  return (reason.empty() ? "the drive does not read back the new serial" : reason) + "; the drive now holds " +
         SerialText(Seen.Now) + ", not its old serial " + SerialText(Seen.Before);
}
