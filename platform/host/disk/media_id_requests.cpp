// The media-ID services on mounted images. The set request writes the four serial bytes and
// nothing else, under a lock, flushed before it answers; a failure leaves the volume as it was.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/host/disk/disk.h"
#include "platform/host/disk/system_calls.h"
#include "volumeserial/volumeserial.h"

namespace {

struct DriveMapping {
  std::string Path;
  unsigned Partition;
};

// Index 1 is A: ... 26 is Z:; index 0 stays empty, the default is held by letter.
std::optional<DriveMapping> Drives[27];
unsigned DefaultDrive;

const DriveMapping* MappingFor(DriveNumberType drive) {
  const unsigned index = drive == 0 ? DefaultDrive : drive;
  if (index == 0 || index > 26 || !Drives[index]) return nullptr;
  return &*Drives[index];
}

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : Value(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (Value >= 0) Sys.Close(Value);
  }
  int Value;
};

void FillRecord(const VolumeLocation& location, MediaIdRecord& record) {
  const FatBootSector& boot = location.Boot;
  record.InfoLevel = 0;
  memcpy(record.SerialNumber, location.Sector + boot.SerialOffset, 4);
  if (boot.LabelOffset != 0) {
    memcpy(record.VolumeLabel, location.Sector + boot.LabelOffset, 11);
    memcpy(record.FileSystemType, location.Sector + boot.TypeOffset, 8);
  } else {
    memcpy(record.VolumeLabel, "NO NAME    ", 11);
    memcpy(record.FileSystemType, boot.DerivedType, 8);
  }
}

// The record must still describe the volume found now: an image swapped for another between the
// read and the set is refused, as DOS refuses a set after a disk change.
bool SameVolume(const VolumeLocation& location, const MediaIdRecord& record) {
  MediaIdRecord current;
  FillRecord(location, current);
  return memcmp(current.VolumeLabel, record.VolumeLabel, 11) == 0 &&
         memcmp(current.FileSystemType, record.FileSystemType, 8) == 0;
}

// Another change of the same image finishes in milliseconds; a lock held longer than this is
// someone else's business, and the request fails rather than hang the conversation.
constexpr int LockWaitMilliseconds = 5000;

bool LockExclusively(int descriptor) {
  for (int waited = 0; waited < LockWaitMilliseconds; waited += 10) {
    if (Sys.Lock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    usleep(10 * 1000);
  }
  return false;
}

// A block device is reopened exclusively, so that a mounted volume refuses instead of being
// written under its file system; an image file is locked against a second writer.
int OpenForChange(const std::string& path) {
  const int descriptor = Sys.Open(path.c_str(), O_RDWR);
  if (descriptor < 0) return -1;
  struct stat status;
  if (Sys.Status(descriptor, &status) != 0) {
    Sys.Close(descriptor);
    return -1;
  }
  if (S_ISBLK(status.st_mode)) {
    Sys.Close(descriptor);
    return Sys.Open(path.c_str(), O_RDWR | O_EXCL);
  }
  if (!S_ISREG(status.st_mode) || !LockExclusively(descriptor)) {
    Sys.Close(descriptor);
    return -1;
  }
  return descriptor;
}

// Where the serial lies on the image: the boot sector, and on FAT32 also its backup copy.
struct SerialPlace {
  off_t Offset;
  uint8_t Before[4];
};

// False when the backup sector cannot be read: writing the main copy alone would leave the two
// in disagreement. A sector that holds no boot sector is no backup, and is left alone.
bool FindBackup(int descriptor, const VolumeLocation& location, SerialPlace& place, bool& present) {
  const FatBootSector& boot = location.Boot;
  present = false;
  if (!boot.Fat32 || boot.BackupSector == 0) return true;
  const off_t sectorAt = location.Offset + off_t{boot.BackupSector} * boot.BytesPerSector;
  uint8_t sector[4096];
  const ssize_t got = ReadFully(descriptor, sector, boot.BytesPerSector, sectorAt);
  if (got < 0) return false;
  FatBootSector backup;
  if (got != static_cast<ssize_t>(boot.BytesPerSector) || !ParseFatBootSector(sector, got, backup) ||
      backup.SerialOffset != boot.SerialOffset)
    return true;
  place.Offset = sectorAt + boot.SerialOffset;
  memcpy(place.Before, sector + boot.SerialOffset, 4);
  present = true;
  return true;
}

// Put the old bytes back, best effort: the request has already failed.
void Restore(int descriptor, const SerialPlace* places, unsigned count) {
  for (unsigned index = 0; index < count; ++index)
    WriteFully(descriptor, places[index].Before, 4, places[index].Offset);
  Sys.Flush(descriptor);
}

}  // namespace

void MapDrive(char letter, const std::string& path, unsigned partition) {
  Drives[letter - 'A' + 1] = DriveMapping{path, partition};
  if (DefaultDrive == 0) DefaultDrive = letter - 'A' + 1;
}

bool SetDefaultDrive(char letter) {
  if (!IsDriveMapped(letter)) return false;
  DefaultDrive = letter - 'A' + 1;
  return true;
}

bool IsDriveMapped(char letter) { return letter >= 'A' && letter <= 'Z' && Drives[letter - 'A' + 1].has_value(); }

void UnmapAllDrives() {
  for (auto& drive : Drives) drive.reset();
  DefaultDrive = 0;
}

bool GetMediaId(DriveNumberType drive, MediaIdRecord& record) {
  const DriveMapping* mapping = MappingFor(drive);
  if (mapping == nullptr) return false;
  Descriptor image(Sys.Open(mapping->Path.c_str(), O_RDONLY));
  if (image.Value < 0) return false;
  VolumeLocation location;
  if (!LocateVolume(image.Value, mapping->Partition, location)) return false;
  FillRecord(location, record);
  return true;
}

bool SetDiskSerial(DriveNumberType drive, const MediaIdRecord& record) {
  const DriveMapping* mapping = MappingFor(drive);
  if (mapping == nullptr) return false;
  Descriptor image(OpenForChange(mapping->Path));
  if (image.Value < 0) return false;
  VolumeLocation location;
  if (!LocateVolume(image.Value, mapping->Partition, location) || !SameVolume(location, record)) return false;

  // The backup goes first: should the main copy then fail, both are put back, never half.
  SerialPlace places[2];
  bool backupPresent;
  if (!FindBackup(image.Value, location, places[0], backupPresent)) return false;
  unsigned count = backupPresent ? 1 : 0;
  places[count].Offset = location.Offset + location.Boot.SerialOffset;
  memcpy(places[count].Before, location.Sector + location.Boot.SerialOffset, 4);
  ++count;
  for (unsigned index = 0; index < count; ++index) {
    if (!WriteFully(image.Value, record.SerialNumber, 4, places[index].Offset)) {
      Restore(image.Value, places, index + 1);
      return false;
    }
  }
  if (Sys.Flush(image.Value) != 0) {
    Restore(image.Value, places, count);
    return false;
  }
  return true;
}
