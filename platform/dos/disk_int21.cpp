// SPDX-License-Identifier: MIT
// The two media-ID services, exactly as DOS defines them: INT 21h with BL = drive and DS:DX =
// the record, failure by the carry flag. DS is our segment, and in a .COM so is the stack.
#include "common/back_end.h"
#include "platform/dos/dos_platform.h"
#include "platform/dos/layout.h"
#include "volumes/layouts.h"

volatile uint8_t ChangeBegun;

bool DeviceChangeBegun() { return ChangeBegun != 0; }

namespace {

uint8_t BootSector[DOS_BOOT_SECTOR_BYTES];

}  // namespace

bool GetMediaId(DriveNumberType drive, MediaIdRecord& record) {
  // The request takes information level 0 and nothing else.
  record.InfoLevel = 0;
  if (DosMediaRequest(DOS_IOCTL_BLOCK_DEVICE, &record, DOS_IOCTL_GET_MEDIA_ID, drive) != 0) return false;
  // A kernel asked about a disk formatted before DOS 4.0 answers with the bytes where the serial
  // would be, which hold boot code: no media ID at all, and a set would overwrite that code. What
  // decides it is the boot sector's extended signature, not the type text, which a 28h record
  // lacks and a 29h one may leave blank. A read that brings nothing back shows none.
  BootSector[offsetof(fat::Fat16BootSector, Extended) + offsetof(fat::ExtendedBootRecord, Signature)] = 0;
  BootSector[offsetof(fat::Fat32BootSector, Extended) + offsetof(fat::ExtendedBootRecord, Signature)] = 0;
  if (DosReadBootSector(drive, BootSector) != 0) return false;
  return fat::HasExtendedBootRecord(BootSector);
}

bool SetDiskSerial(DriveNumberType drive, const MediaIdRecord& record) {
  ChangeBegun = 1;
  // DOSBox 0.74 ends the whole emulator on AH=69h AL=01h. It takes the request that one wraps,
  // IOCTL set media ID (440Dh CX=0846h), answers it with success and writes nothing: the read
  // back then says that nothing changed.
  if (BiosIsDosBox()) return DosMediaRequest(DOS_IOCTL_BLOCK_DEVICE, &record, DOS_IOCTL_SET_MEDIA_ID, drive) == 0;
  return DosMediaRequest(DOS_SET_DISK_SERIAL, &record, 0, drive) == 0;
}
