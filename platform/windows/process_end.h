// SPDX-License-Identifier: MIT
// The end of a run on Windows, where the console half and the disk half meet (besides
// EndProcess, common/back_end.h): the console's control handler, which main gives OpenConsole.
#pragma once

#include <windows.h>

// Ctrl-C and Ctrl-Break are noted as the break, and the core acts on it. The console closed, the
// user logging off or the machine shutting down end the process once this returns: a change
// under way is let finish first, then the console is put back.
BOOL WINAPI OnConsoleControl(DWORD event);
