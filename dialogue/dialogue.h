// SPDX-License-Identifier: MIT
// The conversation: the program's entry, drive selection, serial display and the change branch.
#pragma once

// Run the whole conversation once and end the process with its exit code.
// Unmangled: the DOS start-up code calls it by this name.
extern "C" [[noreturn]] void RunDialogue();
