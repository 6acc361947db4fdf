// SPDX-License-Identifier: MIT
// Volume serial access: the media-ID record, the two disk requests, and serial read and write.
#pragma once

#include "common/counted_text.h"

// The 25-byte record the media-ID services exchange; multi-byte fields least significant first.
struct __attribute__((packed)) MediaIdRecord {
  uint16_t InfoLevel;
  uint8_t SerialNumber[4];
  char VolumeLabel[11];
  char FileSystemType[8];
};
static_assert(sizeof(MediaIdRecord) == 25, "the media-ID record is 25 packed bytes");

// Provided by each back end. Fill the record for the drive; false is the request's carry set.
bool GetMediaId(DriveNumberType drive, MediaIdRecord& record);
// Provided by each back end. Hand the record's serial to the drive; false is carry set.
bool SetDiskSerial(DriveNumberType drive, const MediaIdRecord& record);

// The drive's serial as eight upper-case hexadecimal characters, or empty when the read fails.
CountedText<8> ReadVolumeSerial(DriveNumberType drive);
// Give the drive a new serial; true when the set succeeded and no read-back shows otherwise.
bool WriteVolumeSerial(DriveNumberType drive, SerialValue serial);
