// SPDX-License-Identifier: MIT
// Keys typed ahead (--type): in the keyboard buffer before the conversation starts, as an
// emulator's auto-type puts them, read before any key from the terminal.
#pragma once

#include <string>

#include "common/back_end.h"

// Take the text of --type as the keys to type: its bytes as a terminal sends them, with \e
// (Escape), \r (Enter), \n, \t, \\ and \xHH for bytes that are hard to write. More texts add to
// the end. An error text for an escape it does not know.
std::string AddTypedKeys(const char* text);
// Whether --type was given at all, even empty.
bool KeysTypedAhead();

enum class TypedKey { Taken, Break, None };
// The next typed key, decoded as the terminal's bytes are; a break (Ctrl-C, \x03) sets the break
// request. None once every typed key has been taken.
TypedKey TakeTypedKey(bool utf8, KeyStroke& key);
// With no terminal to read more from: says on standard error that the typed keys ran out and
// asks for the break that ends the run (exit code 255). False, as a key read that got no key.
bool TypedKeysRanOut();
