// SPDX-License-Identifier: MIT
// Keys typed ahead (--type): in the keyboard buffer before the conversation starts, as an
// emulator's auto-type puts them, read before any key from the terminal or the console.
#pragma once

#include <string>

#include "common/back_end.h"

// Type these keys ahead, as the bytes a terminal sends for them (the launcher's TypedKeyBytes).
void TypeKeysAhead(const std::string& bytes);
// Whether --type was given at all, even empty.
bool KeysTypedAhead();

enum class TypedKey { Taken, Break, None };
// The next typed key, decoded as a terminal's bytes are; Break for a break (Ctrl-C, \x03), which
// the reader notes as its own. None once every typed key has been taken.
TypedKey TakeTypedKey(bool utf8, KeyStroke& key);
// The reason line of a run with no terminal or console to read more from once the typed keys
// are taken; the reader then asks for the break that ends the run (exit code 255).
extern const char TypedKeysRanOut[];
