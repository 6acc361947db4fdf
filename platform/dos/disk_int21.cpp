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
  if (DosMediaRequest(0x440D, &record, 0x0866, drive) != 0) return false;
  // A kernel asked about a disk formatted before DOS 4.0 answers with the bytes where the serial
  // would be, which hold boot code: no media ID at all, and a set would overwrite that code. What
  // decides it is the boot sector's extended signature, 28h or 29h, at 26h for FAT12 and FAT16
  // and at 42h for FAT32 (whose 16-bit FAT size at 16h is 0); not the type text, which a 28h
  // record lacks and a 29h one may leave blank. A read that brings nothing back shows none.
  constexpr size_t Fat16Signature =
      offsetof(fat::Fat16BootSector, Extended) + offsetof(fat::ExtendedBootRecord, Signature);
  constexpr size_t Fat32Signature =
      offsetof(fat::Fat32BootSector, Extended) + offsetof(fat::ExtendedBootRecord, Signature);
  BootSector[Fat16Signature] = BootSector[Fat32Signature] = 0;
  if (DosReadBootSector(drive, BootSector) != 0) return false;
  const uint8_t* fatSectors16 = View<fat::BiosParameterBlock>(BootSector).FatSectors16;
  const bool fat32 = fatSectors16[0] == 0 && fatSectors16[1] == 0;
  static_assert((fat::ShortExtendedSignature | 1) == fat::ExtendedSignature, "one test takes both signatures");
  return (BootSector[fat32 ? Fat32Signature : Fat16Signature] | 1) == fat::ExtendedSignature;
}

bool SetDiskSerial(DriveNumberType drive, const MediaIdRecord& record) {
  ChangeBegun = 1;
  // DOSBox 0.74 ends the whole emulator on AH=69h AL=01h. It takes the request that one wraps,
  // IOCTL set media ID (440Dh CX=0846h), answers it with success and writes nothing: the read
  // back then says that nothing changed.
  if (BiosIsDosBox()) return DosMediaRequest(0x440D, &record, 0x0846, drive) == 0;
  return DosMediaRequest(0x6901, &record, 0, drive) == 0;
}
