// The conversation: the program's entry, drive selection, serial display and the change branch.
#pragma once

// Run the whole conversation once and end the process with its exit code.
[[noreturn]] void RunDialogue();
