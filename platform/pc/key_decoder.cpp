// SPDX-License-Identifier: MIT
// Terminal input bytes to PC keystrokes. Keys without a character become 0 and the IBM PC scan
// code, from the sequences xterm, VTE, tmux and the Linux console send.
#include "platform/pc/pc.h"

namespace {

constexpr uint8_t Escape = 27;

// The xterm modifier parameter is 1 plus Shift 1, Alt 2, Ctrl 4; the PC has one code per key
// and modifier, Alt taking precedence over Ctrl over Shift.
uint8_t Pick(const PcScanCodes& codes, unsigned modifier) {
  const unsigned bits = modifier > 1 ? modifier - 1 : 0;
  if (bits & 2) return codes.Alt;
  if (bits & 4) return codes.Control;
  if (bits & 1) return codes.Shift;
  return codes.Plain;
}

KeyStroke Extended(uint8_t scanCode) { return KeyStroke{0, scanCode}; }
const KeyStroke NoKey = {0, 0};

// The number after "ESC [" in "ESC [ n ~" for each key it names.
KeyStroke TildeKey(unsigned number, unsigned modifier) {
  switch (number) {
    case 1:
    case 7: return Extended(Pick(PcEditingKeys[PcHome], modifier));
    case 2: return Extended(Pick(PcEditingKeys[PcInsert], modifier));
    case 3: return Extended(Pick(PcEditingKeys[PcDelete], modifier));
    case 4:
    case 8: return Extended(Pick(PcEditingKeys[PcEnd], modifier));
    case 5: return Extended(Pick(PcEditingKeys[PcPageUp], modifier));
    case 6: return Extended(Pick(PcEditingKeys[PcPageDown], modifier));
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return Extended(Pick(PcFunctionKeys[number - 11], modifier));
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return Extended(Pick(PcFunctionKeys[number - 12], modifier));
    case 23:
    case 24: return Extended(Pick(PcFunctionKeys[number - 13], modifier));
    // rxvt's Shift-F3 to Shift-F10 (25 to 34, with gaps) arrive as their own numbers.
    case 25:
    case 26: return Extended(PcFunctionKeys[number - 23].Shift);
    case 28:
    case 29: return Extended(PcFunctionKeys[number - 24].Shift);
    case 31:
    case 32:
    case 33:
    case 34: return Extended(PcFunctionKeys[number - 25].Shift);
    default: return NoKey;
  }
}

// The final letter of "ESC [ ... X" or "ESC O X".
KeyStroke LetterKey(uint8_t final, unsigned modifier) {
  switch (final) {
    case 'A': return Extended(Pick(PcEditingKeys[PcUp], modifier));
    case 'B': return Extended(Pick(PcEditingKeys[PcDown], modifier));
    case 'C': return Extended(Pick(PcEditingKeys[PcRight], modifier));
    case 'D': return Extended(Pick(PcEditingKeys[PcLeft], modifier));
    case 'H': return Extended(Pick(PcEditingKeys[PcHome], modifier));
    case 'F': return Extended(Pick(PcEditingKeys[PcEnd], modifier));
    case 'P':
    case 'Q':
    case 'R':
    case 'S': return Extended(Pick(PcFunctionKeys[final - 'P'], modifier));
    case 'Z': return Extended(PcShiftTab);
    default: return NoKey;
  }
}

// "ESC [" parameters, then a final byte from 40h to 7Eh; 0 while incomplete.
size_t ControlSequence(const uint8_t* bytes, size_t count, KeyStroke& key) {
  // The Linux console sends F1 to F5 as "ESC [ [ A" to "ESC [ [ E".
  if (count >= 3 && bytes[2] == '[') {
    if (count < 4) return 0;
    key = (bytes[3] >= 'A' && bytes[3] <= 'E') ? Extended(PcFunctionKeys[bytes[3] - 'A'].Plain) : NoKey;
    return 4;
  }
  unsigned parameters[2] = {0, 0};
  unsigned which = 0;
  for (size_t index = 2; index < count; ++index) {
    const uint8_t byte = bytes[index];
    if (byte >= '0' && byte <= '9') {
      if (parameters[which] < 1000) parameters[which] = parameters[which] * 10 + (byte - '0');
    } else if (byte == ';') {
      if (which < 1) ++which;
    } else if (byte >= 0x40 && byte <= 0x7E) {
      key = byte == '~' ? TildeKey(parameters[0], parameters[1]) : LetterKey(byte, parameters[1]);
      return index + 1;
    } else if (byte < 0x20 || byte > 0x3F) {
      key = NoKey;  // not a sequence after all: drop what came so far
      return index;
    }
  }
  return 0;
}

KeyStroke AltKey(uint8_t byte) {
  if (byte >= 'a' && byte <= 'z') return Extended(PcLetterScanCodes[byte - 'a']);
  if (byte >= 'A' && byte <= 'Z') return Extended(PcLetterScanCodes[byte - 'A']);
  if (const uint8_t code = PcAltTopRowScanCode(static_cast<char>(byte))) return Extended(code);
  return NoKey;
}

}  // namespace

size_t DecodeKey(const uint8_t* bytes, size_t count, bool moreMayFollow, bool utf8, KeyStroke& key, bool& isBreak) {
  isBreak = false;
  if (count == 0) return 0;
  const uint8_t first = bytes[0];
  if (first == 3) {
    isBreak = true;
    key = NoKey;
    return 1;
  }
  if (first == Escape) {
    if (count == 1) {
      if (moreMayFollow) return 0;
      key = KeyStroke{Escape, 0};
      return 1;
    }
    if (bytes[1] == '[') {
      const size_t used = ControlSequence(bytes, count, key);
      if (used != 0 || moreMayFollow) return used;
      key = NoKey;  // a cut-off sequence
      return count;
    }
    if (bytes[1] == 'O') {
      if (count < 3) {
        if (moreMayFollow) return 0;
        key = AltKey('o');
        return 2;
      }
      key = LetterKey(bytes[2], 1);
      return 3;
    }
    const KeyStroke alt = AltKey(bytes[1]);
    if (alt.ScanCode != 0) {
      key = alt;
      return 2;
    }
    // Escape followed by a key that has no Alt form: the Escape key on its own.
    key = KeyStroke{Escape, 0};
    return 1;
  }
  // Ctrl-2 (Ctrl-@, Ctrl-Space) sends NUL; the PC gives it as 0 and the scan code of 2.
  if (first == 0) {
    key = Extended(PcControlTwo);
    return 1;
  }
  // The Backspace key sends DEL on most terminals; the PC gives 8.
  if (first == 127) {
    key = KeyStroke{8, 0};
    return 1;
  }
  if (first >= 0x80) {
    // Whatever the locale says, a terminal that sends UTF-8 sends one key as one sequence: a
    // whole, valid one is that key. In a UTF-8 locale any other high byte makes no key; in
    // another it is a key of its own, as it is.
    uint32_t codePoint = 0;
    const size_t length = DecodeUtf8(bytes, count, codePoint);
    if (length == 0 && (utf8 || moreMayFollow)) return 0;
    if (length != 0 && length != Utf8Malformed) {
      key = KeyStroke{CodePageCodeOf(codePoint), 0};
      return length;
    }
    if (utf8) {
      key = NoKey;
      return 1;
    }
  }
  key = KeyStroke{first, 0};
  return 1;
}
