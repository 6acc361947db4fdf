// The change itself. The answer must match the disk, so every copy is written, flushed and read
// back from the device under the one lock, and a failure anywhere puts the old bytes back the
// same way. A signal that ends the program waits for the end of it: between the two copies'
// writes it would leave a FAT32 volume whose boot sector and backup disagree.
#include <errno.h>
#include <signal.h>
#include <string.h>

#include "platform/host/disk/disk.h"
#include "platform/host/disk/system_calls.h"

namespace {

// Where the serial lies on the image: the boot sector, and on FAT32 also its backup copy.
struct SerialPlace {
  off_t Offset;
  uint8_t Before[4];
  const char* Name;
};

// Fails when the backup sector cannot be read: writing the main copy alone would leave the two
// in disagreement. A sector that holds no boot sector is no backup, and is left alone.
DiskResult FindBackup(int descriptor, const VolumeLocation& location, SerialPlace& place, bool& present) {
  const FatBootSector& boot = location.Boot;
  present = false;
  if (!boot.Fat32 || boot.BackupSector == 0) return std::nullopt;
  const off_t sectorAt = location.Offset + off_t{boot.BackupSector} * boot.BytesPerSector;
  uint8_t sector[4096];
  const ssize_t got = ReadFully(descriptor, sector, boot.BytesPerSector, sectorAt);
  if (got < 0) return FailedStep("cannot read the backup boot sector");
  FatBootSector backup;
  if (got != static_cast<ssize_t>(boot.BytesPerSector) || !ParseFatBootSector(sector, got, backup) ||
      backup.SerialOffset != boot.SerialOffset)
    return std::nullopt;
  place = SerialPlace{sectorAt + boot.SerialOffset, {}, "the backup boot sector"};
  memcpy(place.Before, sector + boot.SerialOffset, 4);
  present = true;
  return std::nullopt;
}

// SIGTERM, SIGHUP, SIGQUIT and SIGTSTP are held from the first write to the end of the read-back,
// then delivered. A break (SIGINT) only sets a flag and needs no holding.
class TerminatingSignalsHeld {
 public:
  TerminatingSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signalNumber : {SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) sigaddset(&held, signalNumber);
    sigprocmask(SIG_BLOCK, &held, &Before);
  }
  ~TerminatingSignalsHeld() { sigprocmask(SIG_SETMASK, &Before, nullptr); }

 private:
  sigset_t Before;
};

DiskResult WriteAndFlush(int descriptor, const SerialPlace* places, unsigned count, const uint8_t* (*bytes)(const SerialPlace&, const uint8_t*),
                         const uint8_t* serial) {
  for (unsigned index = 0; index < count; ++index) {
    if (!WriteFully(descriptor, bytes(places[index], serial), 4, places[index].Offset)) {
      const bool readOnly = errno == EROFS || errno == EPERM || errno == EACCES;
      return FailedStep(std::string(readOnly ? "read-only: " : "") + "cannot write " + places[index].Name);
    }
  }
  if (Sys.Flush(descriptor) != 0) return FailedStep("cannot flush the change to the device");
  return std::nullopt;
}

// Read back from the device, not from the cache that the writes just filled.
DiskResult ReadBack(int descriptor, const SerialPlace* places, unsigned count,
                    const uint8_t* (*bytes)(const SerialPlace&, const uint8_t*), const uint8_t* serial) {
  for (unsigned index = 0; index < count; ++index) {
    Sys.DropCache(descriptor, places[index].Offset, 4);
    uint8_t now[4];
    if (ReadFully(descriptor, now, 4, places[index].Offset) != 4)
      return FailedStep(std::string("not verified: cannot read back ") + places[index].Name);
    if (memcmp(now, bytes(places[index], serial), 4) != 0)
      return DiskError{std::string("not verified: ") + places[index].Name + " does not read back what was written"};
  }
  return std::nullopt;
}

const uint8_t* NewBytes(const SerialPlace&, const uint8_t* serial) { return serial; }
const uint8_t* OldBytes(const SerialPlace& place, const uint8_t*) { return place.Before; }

}  // namespace

DiskResult ChangeSerial(int descriptor, const VolumeLocation& location, const uint8_t serial[4]) {
  // The backup goes first: should the main copy then fail, the volume still reads as before.
  SerialPlace places[2];
  bool backupPresent;
  if (DiskResult failed = FindBackup(descriptor, location, places[0], backupPresent)) return failed;
  unsigned count = backupPresent ? 1 : 0;
  places[count] = SerialPlace{static_cast<off_t>(location.Offset + location.Boot.SerialOffset), {}, "the boot sector"};
  memcpy(places[count].Before, location.Sector + location.Boot.SerialOffset, 4);
  ++count;

  if (BreakRequested) return DiskError{"broken off before the change"};
  TerminatingSignalsHeld held;
  ChangeBegun = 1;
  DiskResult failed = WriteAndFlush(descriptor, places, count, NewBytes, serial);
  if (!failed) failed = ReadBack(descriptor, places, count, NewBytes, serial);
  if (!failed) return std::nullopt;
  // Best effort, then the device decides: where nothing reached it (a read-only device), the
  // old bytes read back although the writes failed again.
  WriteAndFlush(descriptor, places, count, OldBytes, serial);
  const DiskResult restored = ReadBack(descriptor, places, count, OldBytes, serial);
  if (restored) failed->Step += "; putting the old serial back failed as well (" + restored->Text() + "): check the volume";
  return failed;
}
