// The Linux back end's own names: drives mapped from images, the FAT boot sector, the terminal.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "console/console.h"

// What the back end needs of a FAT boot sector; offsets are from the sector's first byte.
struct FatBootSector {
  unsigned BytesPerSector;
  bool Fat32;
  unsigned SerialOffset;
  // Label and type offsets are 0 where the extended signature 28h leaves those fields out.
  unsigned LabelOffset;
  unsigned TypeOffset;
  const char* DerivedType;
  // The backup boot sector's number within the volume, 0 where there is none.
  unsigned BackupSector;
};

// Parse a FAT12/16/32 boot sector with an extended signature; false for anything else.
bool ParseFatBootSector(const uint8_t* sector, size_t size, FatBootSector& boot);

// Where a FAT volume starts on an image or device, and its parsed boot sector.
struct VolumeLocation {
  uint64_t Offset;
  FatBootSector Boot;
  uint8_t Sector[4096];
};

// Find the FAT volume on an open image or device: the whole of it, or a partition of its MBR or
// GPT table (1-based; 0 takes the first FAT one). False when there is none.
bool LocateVolume(int descriptor, unsigned partition, VolumeLocation& location);

// Read or write exactly count bytes, going on after short transfers and interruptions.
ssize_t ReadFully(int descriptor, void* buffer, size_t count, off_t offset);
bool WriteFully(int descriptor, const void* buffer, size_t count, off_t offset);

// Mount an image, partitioned image or block device as a drive letter (A to Z).
void MapDrive(char letter, const std::string& path, unsigned partition);
// The drive that drive number 0 reads; false for a letter that is not mapped.
bool SetDefaultDrive(char letter);
// True when the letter has an image behind it.
bool IsDriveMapped(char letter);
// Forget every mapping, so that each test starts from an empty machine.
void UnmapAllDrives();

// Turn one code page 437 byte into its glyph, as UTF-8.
const char* GlyphOf(unsigned char code);
// The code page 437 code of a Unicode character, or 0 where it has none.
unsigned char CodePageCodeOf(uint32_t codePoint);

// Decode the next keystroke from the terminal's bytes. Returns the bytes used, or 0 when more
// bytes are needed to tell (only while more may follow). A break (Ctrl-C) sets *isBreak; bytes
// that make no key give a stroke of 0 and 0, which the reader drops.
size_t DecodeKey(const uint8_t* bytes, size_t count, bool moreMayFollow, bool utf8, KeyStroke& key,
                 bool& isBreak);

// Take the controlling terminal for the run; an error text when there is none.
std::string OpenTerminal();
// Put the terminal back as it was found; safe to call more than once.
void RestoreTerminal();
