// SPDX-License-Identifier: MIT
// A change counts only once the drive reads the new value back: some kernels answer the set
// request with success and write nothing, and some also fill the record handed to them with the
// old one, as if the set were a read, so the read-back is held against the value itself. A
// read-back that cannot be made at all leaves the set's own answer standing: the change it
// reported is on the disk, and saying otherwise would be the false answer. Some kernels store
// another value than the one handed to them (DOSBox-X keeps 00001234 for 00000000): a drive that
// reads back neither serial is handed the old one again, so that "not changed" is true, and read
// once more, so that a back end with a reason line knows what the drive holds now.
#include "volumeserial/volumeserial.h"

namespace {

// Least significant byte first.
void StoreSerial(MediaIdRecord& record, SerialValue serial) {
  for (unsigned index = 0; index < 4; ++index) record.SerialNumber[index] = static_cast<uint8_t>(serial >> 8 * index);
}

SerialValue SerialOf(const MediaIdRecord& record) {
  return record.SerialNumber[0] | record.SerialNumber[1] << 8 | record.SerialNumber[2] << 16 |
         static_cast<SerialValue>(record.SerialNumber[3]) << 24;
}

}  // namespace

bool WriteVolumeSerial(DriveNumberType drive, SerialValue serial) {
  // A slow drive keeps the requests waiting: the digits typed are on the screen before them.
  DeviceShowScreen();
  MediaIdRecord first, record;
  if (!GetMediaId(drive, first)) return false;
  // Label, type and information level go back exactly as the read returned them.
  record = first;
  StoreSerial(record, serial);
  if (!SetDiskSerial(drive, record)) return false;
  if (!GetMediaId(drive, record)) return true;
  const SerialValue held = SerialOf(record);
  if (held == serial) return true;
  if (held != SerialOf(first)) {
    SetDiskSerial(drive, first);
    GetMediaId(drive, record);
  }
  return false;
}
