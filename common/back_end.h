// SPDX-License-Identifier: MIT
// ================================================================================================
// What every back end provides.
//
// The portable core (dialogue/, serialtext/, volumeserial/, console/) runs the conversation and
// reaches the machine only through the names below. A back end is the set of files that defines
// every one of them for one platform (platform/dos/, platform/linux/, ...); the build picks one
// at link time, and nothing else of it is seen by the core. A back end's own parts (its console
// and its disk half, say) meet through these names too, never through each other's headers.
//
// Rules every back end keeps:
// - The console writes to the screen itself and reads keys from the keyboard itself, never from
//   redirectable standard streams.
// - A break (Ctrl-Break, Ctrl-C) is only noted when it comes; the core acts on it at its next
//   console operation, except once a change has begun (DeviceChangeBegun): that change is
//   finished and its outcome shown.
// - The disk requests answer as DOS's INT 21h services do: true for carry clear, the record
//   filled on a read. A back end may not report a set as done that the medium does not hold.
// ================================================================================================
#pragma once

#include "common/counted_text.h"

// One keystroke as the keyboard reports it: a character, or 0 and the key's scan code.
struct KeyStroke {
  unsigned char Character;
  unsigned char ScanCode;
};

// The 25-byte record the media-ID services exchange; multi-byte fields least significant first.
struct __attribute__((packed)) MediaIdRecord {
  uint16_t InfoLevel;
  uint8_t SerialNumber[4];
  char VolumeLabel[11];
  char FileSystemType[8];
};
static_assert(sizeof(MediaIdRecord) == 25, "the media-ID record is 25 packed bytes");

// --- The console --------------------------------------------------------------------------------
// Blank the screen and home the cursor.
void DeviceClearScreen();
// Write one byte as the PC teletype does: 7, 8, 10 and 13 act, any other is its glyph.
void DeviceWriteByte(unsigned char byte);
// Show the glyph of any code at the cursor and move on, control codes included.
void DeviceWriteGlyph(unsigned char code);
// Wait for a keystroke; false when the wait ended without one (a break, the keyboard gone).
bool DeviceReadKey(KeyStroke& key);
// True once a break has been asked for, whether or not it may still end the run.
bool DeviceBreakPending();
// Bring the screen up to date now: a disk request may take long, and the user must see first
// what the program has drawn.
void DeviceShowScreen();

// --- The disk -----------------------------------------------------------------------------------
// Fill the record for the drive (0 the default, 1 A: ... 26 Z:); false is the carry set.
bool GetMediaId(DriveNumberType drive, MediaIdRecord& record);
// Hand the record's serial to the drive; false is the carry set.
bool SetDiskSerial(DriveNumberType drive, const MediaIdRecord& record);
// True from the moment a set request may have begun to write: from then on a break no longer
// ends the run.
bool DeviceChangeBegun();

// --- The process --------------------------------------------------------------------------------
// Put back what the start installed and end the process with this exit code. Unmangled: on DOS
// it is start-up code.
extern "C" [[noreturn]] void EndProcess(unsigned char exitCode);
