// The two media-ID services, exactly as DOS defines them: INT 21h with BL = drive and DS:DX =
// the record, failure by the carry flag. DS is our segment, and in a .COM so is the stack.
#include "volumeserial/volumeserial.h"

namespace {

uint16_t Offset(const void* address) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(address)); }

}  // namespace

bool GetMediaId(DriveNumberType drive, MediaIdRecord& record) {
  bool failed;
  uint16_t ax = 0x440D;
  asm volatile("int $0x21"
               : "=@ccc"(failed), "+a"(ax)
               : "b"(static_cast<uint16_t>(drive)), "c"(0x0866), "d"(Offset(&record))
               : "memory");
  return !failed;
}

bool SetDiskSerial(DriveNumberType drive, const MediaIdRecord& record) {
  bool failed;
  uint16_t ax = 0x6901;
  asm volatile("int $0x21"
               : "=@ccc"(failed), "+a"(ax)
               : "b"(static_cast<uint16_t>(drive)), "d"(Offset(&record))
               : "memory");
  return !failed;
}
