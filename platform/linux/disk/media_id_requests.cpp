// SPDX-License-Identifier: MIT
// The media-ID services on mounted images. A drive remembers the volume it was mounted with
// (the file, where the volume lies, its boot sector as first read) and serves no other: a set
// on a medium swapped since is refused, as DOS refuses a set after a disk change.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/disk/disk.h"
#include "platform/linux/system_calls.h"
#include "platform/pc/pc.h"
#include "volumeserial/volumeserial.h"

volatile sig_atomic_t ChangeBegun;

bool DeviceChangeBegun() { return ChangeBegun != 0; }

namespace {

struct Drive {
  std::string Path;
  unsigned Partition;
  bool Known;  // the volume found and its identity taken; not yet for a drive with no medium
  dev_t Device;
  ino_t Inode;
  uint64_t Offset;
  uint8_t FirstSector[512];
};

// Index 1 is A: ... 26 is Z:; index 0 stays empty, the default is held by letter.
std::optional<Drive> Drives[27];
unsigned DefaultDrive;
std::string LastFailure;

unsigned IndexFor(DriveNumberType drive) { return drive == 0 ? DefaultDrive : drive; }

Drive* DriveFor(DriveNumberType drive) {
  const unsigned index = IndexFor(drive);
  if (index == 0 || index > 26 || !Drives[index]) return nullptr;
  return &*Drives[index];
}

bool Failed(DriveNumberType drive, const DiskError& error) {
  const unsigned index = IndexFor(drive);
  LastFailure =
      (index >= 1 && index <= 26 ? std::string(1, static_cast<char>('A' + index - 1)) : std::to_string(drive)) + ": " +
      error.Text();
  return false;
}

class Descriptor {
 public:
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(-1); }
  void Reset(int descriptor) {
    if (Value >= 0) Sys.Close(Value);
    Value = descriptor;
  }
  void TakeFrom(Descriptor& other) {
    Reset(other.Value);
    other.Value = -1;
  }
  int Value = -1;
};

// A drive opened for a request. For a change: Locked holds the lock (and on an image the
// lease), and on a block device Exclusive keeps file systems and other exclusive openers out
// while Watch sees whoever else opens it. A partition's change also locks its whole disk, which
// another run may be changing by that name, first.
struct OpenedVolume {
  Descriptor WholeDisk, Locked, Exclusive;
  HolderWatch Watch;
  int Transfers() const { return Exclusive.Value >= 0 ? Exclusive.Value : Locked.Value; }
};

// A change holds its lock until the conversation has read the new serial back: another run
// changing the same volume meanwhile would make the check say "not changed" of a change that
// was made and verified. Released by the next read, whatever it finds.
struct HeldChange {
  OpenedVolume Volume;
  bool Held = false;
  uint8_t Serial[4];
};
HeldChange Held;

void ReleaseHeldChange() {
  Held.Volume.Exclusive.Reset(-1);
  Held.Volume.Locked.Reset(-1);
  Held.Volume.WholeDisk.Reset(-1);
  Held.Held = false;
}

// The device number that identifies what a path reaches: the device itself for a block device.
dev_t IdentityDevice(const struct stat& status) { return S_ISBLK(status.st_mode) ? status.st_rdev : status.st_dev; }

// Another change of the same image finishes in milliseconds; a lock held longer than this is
// someone else's business, and the request fails rather than hang the conversation.
constexpr int LockWaitMilliseconds = 5000;

DiskResult LockForChange(int descriptor, const struct stat& status) {
  const std::string what = S_ISBLK(status.st_mode) ? "device" : "image";
  for (int waited = 0;; waited += 10) {
    if (DeviceBreakPending()) return DiskError{ErrorKind::Refused, "broken off while waiting for the image's lock"};
    if (Sys.Lock(descriptor, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
    if (errno != EWOULDBLOCK && errno != EINTR) return FailedStep("cannot lock the " + what);
    if (waited >= LockWaitMilliseconds) {
      const long holder = LockHolderOf(status);
      return DiskError{ErrorKind::InUse, "busy: the " + what + " stayed locked by another program" +
                                             (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string())};
    }
    usleep(10 * 1000);  // a break ends the sleep early
  }
}

// Without blocking (a FIFO would hang the open), an image that another run holds the lease of
// for its change refuses to open until that run gives it back, within milliseconds.
int OpenWaitingForLease(const std::string& path, int flags) {
  for (int waited = 0;; waited += 10) {
    const int descriptor = Sys.Open(path.c_str(), flags);
    if (descriptor >= 0 || errno != EWOULDBLOCK || waited >= LockWaitMilliseconds || DeviceBreakPending())
      return descriptor;
    usleep(10 * 1000);
  }
}

// Open the drive's file and make sure it is still what was mounted; for a change, also take it
// for ourselves: locked as another run of ours would lock it, waiting for that run to finish,
// then found free of other users, and a block device opened exclusively too. Then read the boot
// sector where the volume was found.
DiskResult OpenVolume(Drive& drive, bool forChange, OpenedVolume& volume, VolumeLocation& location) {
  const int flags = (forChange ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY;
  volume.Locked.Reset(OpenWaitingForLease(drive.Path, flags));
  if (volume.Locked.Value < 0) {
    if (forChange && IsReadOnlyError(errno))
      return FailedStep("read-only: cannot open it for writing", ErrorKind::ReadOnly);
    return FailedStep(forChange ? "cannot open it for writing" : "cannot open it");
  }
  struct stat status;
  if (Sys.Status(volume.Locked.Value, &status) != 0) return FailedStep("cannot examine it");
  if (S_ISDIR(status.st_mode))
    return DiskError{ErrorKind::Refused, "is a directory, not an image file or a block device"};
  if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode))
    return DiskError{ErrorKind::Refused, "is not an image file or a block device"};
  if (drive.Known &&
      (IdentityDevice(status) != drive.Device || (S_ISREG(status.st_mode) && status.st_ino != drive.Inode)))
    return DiskError{ErrorKind::Refused, "the image was replaced since it was shown"};
  if (forChange) {
    if (S_ISBLK(status.st_mode)) {
      const std::string wholeDisk = WholeDiskNodeOf(status.st_rdev);
      struct stat wholeStatus;
      if (!wholeDisk.empty()) volume.WholeDisk.Reset(Sys.Open(wholeDisk.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
      if (volume.WholeDisk.Value >= 0 && Sys.Status(volume.WholeDisk.Value, &wholeStatus) == 0)
        if (DiskResult locked = LockForChange(volume.WholeDisk.Value, wholeStatus)) return locked;
    }
    if (DiskResult locked = LockForChange(volume.Locked.Value, status)) return locked;
    if (S_ISBLK(status.st_mode)) {
      // Exclusive, first of the check: the kernel refuses at once while a file system, a
      // device-mapper or md holder or another exclusive opener has it, and lets none of them in
      // until the change is over. The mount table is read only to say which one it is.
      volume.Exclusive.Reset(Sys.Open(drive.Path.c_str(), O_RDWR | O_EXCL | O_NONBLOCK | O_NOCTTY));
      if (volume.Exclusive.Value < 0)
        return errno == EBUSY ? ExclusiveHolderOf(status) : FailedStep("cannot open it for writing");
      struct stat again;
      if (Sys.Status(volume.Exclusive.Value, &again) != 0 || again.st_rdev != status.st_rdev)
        return DiskError{ErrorKind::Refused, "the device was replaced since it was shown"};
    }
    if (DiskResult busy = CheckNotInUse(volume.Locked.Value, status, drive.Path, volume.Watch)) return busy;
  }
  if (!drive.Known) {
    if (DiskResult failed = LocateVolume(volume.Transfers(), drive.Partition, location)) return failed;
    drive.Known = true;
    drive.Device = IdentityDevice(status);
    drive.Inode = status.st_ino;
    drive.Offset = location.Offset;
    memcpy(drive.FirstSector, location.Sector, sizeof drive.FirstSector);
    return std::nullopt;
  }
  // Its size now, so that a volume cut short since it was shown is seen.
  DescriptorDisk disk(volume.Transfers());
  if (DiskResult failed = disk.Examine()) return failed;
  return ReadSameVolume(disk, drive.Offset, drive.FirstSector, location);
}

void FillRecord(const VolumeLocation& location, MediaIdRecord& record) {
  record.InfoLevel = 0;
  RecordFields(location, record.SerialNumber, record.VolumeLabel, record.FileSystemType);
}

bool SameLabelAndType(const VolumeLocation& location, const MediaIdRecord& record) {
  return NamesAre(location, record.VolumeLabel, record.FileSystemType);
}

// Write the new serial into every copy the volume keeps as its file system plans it, flush, and
// read it back from the device; on any failure put the old bytes back the same way. A signal
// that ends the program waits for the end of the run: between the two copies' writes it would
// leave a FAT32 volume whose boot sector and backup disagree, and before the closing line the
// user would not know. A holder that comes to a block device before the last write is refused as
// one found by the check, the copies written so far put back.
DiskResult ChangeSerial(int descriptor, const VolumeLocation& location, const uint8_t serial[4], HolderWatch& watch) {
  DescriptorDisk disk(descriptor);
  if (DiskResult failed = disk.Examine()) return failed;
  ChangePlan plan;
  if (DiskResult failed = location.Boot.System->PlanChange(disk, location, serial, plan)) return failed;
  if (DiskResult busy = watch.BeforeFirstWrite()) return busy;
  if (DeviceBreakPending()) return DiskError{ErrorKind::Refused, "broken off before the change"};
  size_t writes = 0;
  for (const std::vector<ChangeWrite>& group : plan.Groups) writes += group.size();
  disk.GuardWrites(watch, writes);
  HoldEndingSignals();
  ChangeBegun = 1;
  DiskResult failed = CommitChange(disk, plan);
  watch.End();
  if (!failed || !disk.Refused()) return failed;
  DiskError reason = *disk.Refused();
  const size_t putBack = failed->Step.find("; putting the old serial back");
  if (putBack != std::string::npos) reason.Step += failed->Step.substr(putBack);
  return reason;
}

// True when the letter has an image behind it.
bool IsDriveMapped(char letter) { return letter >= 'A' && letter <= 'Z' && Drives[letter - 'A' + 1].has_value(); }

}  // namespace

std::string MapDrive(char letter, const std::string& path, unsigned partition) {
  Drive& drive = Drives[letter - 'A' + 1].emplace(Drive{path, partition, false, 0, 0, 0, {}});
  if (DefaultDrive == 0) DefaultDrive = letter - 'A' + 1;
  OpenedVolume volume;
  VolumeLocation location;
  DiskResult failed = OpenVolume(drive, false, volume, location);
  // An empty drive is a drive all the same: DOS shows it with an empty serial.
  if (!failed || failed->Error == ENOMEDIUM) return "";
  return std::string(1, letter) + ": " + path + ": " + failed->Text();
}

bool SetDefaultDrive(char letter) {
  if (!IsDriveMapped(letter)) return false;
  DefaultDrive = letter - 'A' + 1;
  return true;
}

void UnmapAllDrives() {
  ReleaseHeldChange();
  DeliverHeldSignals();
  for (auto& drive : Drives) drive.reset();
  DefaultDrive = 0;
  LastFailure.clear();
  ForgetSerialsNoted();
  ChangeBegun = 0;
}

std::string LastDiskFailure() { return WithSerialHeld(LastFailure); }

bool GetMediaId(DriveNumberType drive, MediaIdRecord& record) {
  Drive* mapped = DriveFor(drive);
  if (mapped == nullptr) return Failed(drive, DiskError{ErrorKind::Refused, "no such drive (not mounted)"});
  OpenedVolume volume;
  VolumeLocation location;
  DiskResult failed = OpenVolume(*mapped, false, volume, location);
  const bool checking = Held.Held;
  uint8_t changedTo[4];
  memcpy(changedTo, Held.Serial, 4);
  ReleaseHeldChange();
  if (failed) {
    NoteSerialRead(nullptr);
    return Failed(drive, *failed);
  }
  FillRecord(location, record);
  NoteSerialRead(record.SerialNumber);
  // The change was read back under its lock already; should this read disagree, the answer
  // "not changed" comes with why.
  if (checking && memcmp(record.SerialNumber, changedTo, 4) != 0)
    Failed(drive, DiskError{ErrorKind::InputOutput, "not verified: the volume no longer reads back the new serial"});
  return true;
}

bool SetDiskSerial(DriveNumberType drive, const MediaIdRecord& record) {
  Drive* mapped = DriveFor(drive);
  if (mapped == nullptr) return Failed(drive, DiskError{ErrorKind::Refused, "no such drive (not mounted)"});
  ReleaseHeldChange();
  NoteSerialSet();
  OpenedVolume volume;
  VolumeLocation location;
  if (DiskResult failed = OpenVolume(*mapped, true, volume, location)) return Failed(drive, *failed);
  if (!SameLabelAndType(location, record))
    return Failed(drive, DiskError{ErrorKind::Refused, "the volume is not the one shown"});
  const DiskResult failed = ChangeSerial(volume.Transfers(), location, record.SerialNumber, volume.Watch);
  // The lease ends with the change: the check's own open would otherwise wait for it.
  Sys.Lease(volume.Locked.Value, F_UNLCK);
  if (failed) return Failed(drive, *failed);
  Held.Volume.WholeDisk.TakeFrom(volume.WholeDisk);
  Held.Volume.Locked.TakeFrom(volume.Locked);
  Held.Volume.Exclusive.TakeFrom(volume.Exclusive);
  memcpy(Held.Serial, record.SerialNumber, 4);
  Held.Held = true;
  return true;
}
