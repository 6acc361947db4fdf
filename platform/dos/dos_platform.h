// The DOS back end's own names: the break flag and the handlers that must stay 16-bit stubs.
#pragma once

#include <stdint.h>

// Set by our Ctrl-Break and Ctrl-C handlers, read at the next console operation.
extern "C" volatile uint8_t BreakFlag;

// The interrupt stubs of the start-up code; each ends in iret.
extern "C" void CriticalErrorStub();
extern "C" void BreakStub();
extern "C" void ControlCStub();
