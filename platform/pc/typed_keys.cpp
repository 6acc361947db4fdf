// SPDX-License-Identifier: MIT
// The typed-ahead keys of --type, kept as the bytes a terminal would send for them, so that the
// same decoder turns them into keys and an escape sequence is the key it is on a terminal.
#include "platform/pc/typed_keys.h"

#include <stdint.h>

#include "platform/pc/pc.h"

namespace {

std::string Bytes;
size_t Next;
bool Given;

int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::string AddTypedKeys(const char* text) {
  Given = true;
  for (const char* at = text; *at != 0; ++at) {
    if (*at != '\\') {
      Bytes.push_back(*at);
      continue;
    }
    switch (*++at) {
      case 'e': Bytes.push_back(27); break;
      case 'r': Bytes.push_back(13); break;
      case 'n': Bytes.push_back(10); break;
      case 't': Bytes.push_back(9); break;
      case '\\': Bytes.push_back('\\'); break;
      case 'x': {
        const int high = HexValue(at[1]), low = high < 0 ? -1 : HexValue(at[2]);
        if (low < 0) return "--type: \\x needs two hexadecimal digits, as in \\x1b";
        Bytes.push_back(static_cast<char>(high * 16 + low));
        at += 2;
        break;
      }
      case 0: return "--type: a \\ at the end stands for nothing (write \\\\ for a backslash)";
      default: return std::string("--type: unknown escape '\\") + *at + "' (known: \\e \\r \\n \\t \\\\ \\xHH)";
    }
  }
  return "";
}

bool KeysTypedAhead() { return Given; }

TypedKey TakeTypedKey(bool utf8, KeyStroke& key) {
  while (Next < Bytes.size()) {
    bool isBreak = false;
    // Every typed byte is there already: a lone Escape is the Escape key, not half a sequence.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(Bytes.data()) + Next;
    Next += DecodeKey(bytes, Bytes.size() - Next, false, utf8, key, isBreak);
    if (isBreak) return TypedKey::Break;
    if (key.Character != 0 || key.ScanCode != 0) return TypedKey::Taken;
  }
  return TypedKey::None;
}

const char TypedKeysRanOut[] = "the keys given by --type ran out, and there is no terminal to read more from";
