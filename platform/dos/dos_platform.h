// SPDX-License-Identifier: MIT
// The DOS back end's own names: the BIOS and DOS calls in 16-bit assembly, the break flag, the
// change mark, and the handlers that must stay 16-bit stubs.
#pragma once

#include <stdint.h>

extern "C" {

// Set by our Ctrl-Break and Ctrl-C handlers, read at the next console operation.
extern volatile uint8_t BreakFlag;

// Each call keeps every 32-bit register as it was (services.S).
// Write a byte as the PC teletype does: 7, 8, 10 and 13 act.
void BiosTeletype(uint8_t byte);
// Show the glyph of any code at the cursor and move the cursor one column on.
void BiosGlyph(uint8_t code);
// Blank the whole screen and home the cursor.
void BiosClearScreen();
// Wait for a key: the character in the low byte, the scan code in the high byte.
uint16_t BiosReadKey();
// Take a Ctrl-C waiting next in the keyboard buffer out of it, and set BreakFlag for it.
void BiosTakeControlC();
// True when the BIOS is DOSBox's own (0.74 and the DOSBoxes that kept its DOS), not DOSBox-X's.
bool BiosIsDosBox();
// Sector 0 of the drive (0 the default) into the buffer of DOS_BOOT_SECTOR_BYTES (layout.h), read
// through DOS (INT 25h, else INT 21h AX=7305h); nonzero when DOS set the carry flag or takes larger
// sectors.
uint8_t DosReadBootSector(uint8_t drive, uint8_t* buffer);
// INT 21h with AX, CX, BL = drive and DS:DX = record; nonzero when DOS set the carry flag.
uint8_t DosMediaRequest(uint16_t ax, const void* record, uint16_t cx, uint8_t drive);

// The interrupt stubs of the start-up code; each ends in iret.
void CriticalErrorStub();
void BreakStub();
void ControlCStub();
}

// Set just before the set request goes to DOS (what DeviceChangeBegun answers).
extern volatile uint8_t ChangeBegun;
