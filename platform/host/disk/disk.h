// The Linux disk half: images, partitioned disk images and block devices mounted as drive
// letters, and the FAT boot sector fields the media-ID requests need.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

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
