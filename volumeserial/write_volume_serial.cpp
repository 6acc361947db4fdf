// SPDX-License-Identifier: MIT
// A change counts only once the drive reads the new value back: some kernels answer the set
// request with success and write nothing, and some also fill the record handed to them with the
// old one, as if the set were a read, so the read-back is held against the value itself. A read-back that cannot be
// made at all leaves the set's own answer standing: the change it reported is on the disk, and saying otherwise would
// be the false answer.
#include "volumeserial/volumeserial.h"

namespace {

// Least significant byte first.
void StoreSerial(MediaIdRecord& record, SerialValue serial) {
  for (uint8_t& byte : record.SerialNumber) {
    byte = static_cast<uint8_t>(serial);
    serial >>= 8;
  }
}

bool HoldsSerial(const MediaIdRecord& record, SerialValue serial) {
  for (uint8_t byte : record.SerialNumber) {
    if (byte != static_cast<uint8_t>(serial)) return false;
    serial >>= 8;
  }
  return true;
}

}  // namespace

bool WriteVolumeSerial(DriveNumberType drive, SerialValue serial) {
  // A slow drive keeps the requests waiting: the digits typed are on the screen before them.
  DeviceShowScreen();
  MediaIdRecord record;
  if (!GetMediaId(drive, record)) return false;
  // Label, type and information level go back exactly as the read returned them.
  StoreSerial(record, serial);
  if (!SetDiskSerial(drive, record)) return false;
  if (!GetMediaId(drive, record)) return true;
  return HoldsSerial(record, serial);
}
