// SPDX-License-Identifier: MIT
// Volume serial access: the media-ID record, the two disk requests, and serial read and write.
#pragma once

#include "common/back_end.h"
#include "common/counted_text.h"

// The drive's serial as eight upper-case hexadecimal characters, or empty when the read fails.
CountedText<8> ReadVolumeSerial(DriveNumberType drive);
// Give the drive a new serial; true when the set succeeded and no read-back shows otherwise.
bool WriteVolumeSerial(DriveNumberType drive, SerialValue serial);
