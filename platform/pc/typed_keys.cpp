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

}  // namespace

void TypeKeysAhead(const std::string& bytes) {
  Given = true;
  Bytes += bytes;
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
