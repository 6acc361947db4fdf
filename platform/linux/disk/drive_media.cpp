// SPDX-License-Identifier: MIT
// Images, partitioned images and block devices as the drive service's places: opened, taken
// for a change (locked as another run of ours locks them, found free of other users, a block
// device opened exclusively) and given back. Linux has no drive letters of its own.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "drives/drives.h"
#include "platform/linux/disk/disk.h"
#include "platform/linux/system_calls.h"

volatile sig_atomic_t ChangeBegun;

bool DeviceChangeBegun() { return ChangeBegun != 0; }

namespace {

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
  int Value = -1;
};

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

// An opening of the image or device. For a change: Opened holds the lock (and on an image the
// lease), and on a block device Exclusive keeps file systems and other exclusive openers out
// while Watch sees whoever else opens it. A partition's change also locks its whole disk, which
// another run may be changing by that name, first.
class OpenedFile final : public Medium {
 public:
  OpenedFile(const std::string& path, int descriptor, const struct stat& status) : Path(path), Status(status) {
    Opened.Reset(descriptor);
  }
  MediumIdentity Identity() const override {
    return {static_cast<uint64_t>(IdentityDevice(Status)),
            S_ISREG(Status.st_mode) ? static_cast<uint64_t>(Status.st_ino) : 0};
  }
  DiskResult TakeForChange() override;
  DiskResult Examine() override {
    Transferred.emplace(Exclusive.Value >= 0 ? Exclusive.Value : Opened.Value);
    // As opened: a device's kind and number stay with its descriptor, and an image's size is
    // asked again only once the lease keeps every other writer out.
    return Transferred->Examine(S_ISREG(Status.st_mode) && Taken ? nullptr : &Status);
  }
  Disk& Transfers() override { return *Transferred; }
  DiskResult BeginWrites(const ChangePlan& plan, bool undo) override;
  void EndWrites(DiskResult& outcome) override;
  void Shown() override {
    if (S_ISBLK(Status.st_mode)) BeginEarlyCheck(Status.st_rdev, Path);
  }
  MediumUse UsedBy() override { return UseForList(Opened.Value, Status, Path); }
  // The kernel drops a block device's cached blocks as its last descriptor closes; an image's
  // stay with the file.
  bool WorthKeeping() const override { return S_ISBLK(Status.st_mode); }

 private:
  std::string Path;
  struct stat Status;
  Descriptor WholeDisk, Opened, Exclusive;
  bool Taken = false;
  HolderWatch Watch;
  std::optional<DescriptorDisk> Transferred;
};

DiskResult OpenedFile::TakeForChange() {
  Taken = true;
  if (S_ISBLK(Status.st_mode)) {
    const std::string wholeDisk = WholeDiskNodeOf(Status.st_rdev);
    struct stat wholeStatus;
    if (!wholeDisk.empty()) WholeDisk.Reset(Sys.Open(wholeDisk.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (WholeDisk.Value >= 0 && Sys.Status(WholeDisk.Value, &wholeStatus) == 0)
      if (DiskResult locked = LockForChange(WholeDisk.Value, wholeStatus)) return locked;
  }
  if (DiskResult locked = LockForChange(Opened.Value, Status)) return locked;
  if (S_ISBLK(Status.st_mode)) {
    // Exclusive, first of the check: the kernel refuses at once while a file system, a
    // device-mapper or md holder or another exclusive opener has it, and lets none of them in
    // until the change is over. The mount table is read only to say which one it is.
    Exclusive.Reset(Sys.Open(Path.c_str(), O_RDWR | O_EXCL | O_NONBLOCK | O_NOCTTY));
    if (Exclusive.Value < 0)
      return errno == EBUSY ? ExclusiveHolderOf(Status) : FailedStep("cannot open it for writing");
    struct stat again;
    if (Sys.Status(Exclusive.Value, &again) != 0 || again.st_rdev != Status.st_rdev)
      return DiskError{ErrorKind::Refused, "the device was replaced since it was shown"};
  }
  return CheckNotInUse(Opened.Value, Status, Path, Watch);
}

// From the first write, a signal that ends the program waits for the end of the run: between
// two copies' writes it would leave a FAT32 volume whose boot sector and backup disagree, and
// before the closing line the user would not know. A holder that comes to a block device before
// the change's last write is refused as one found by the check, the copies written so far put
// back; the writes that put the old bytes back are not held up.
DiskResult OpenedFile::BeginWrites(const ChangePlan& plan, bool undo) {
  if (!undo) {
    if (DiskResult busy = Watch.BeforeFirstWrite()) return busy;
    size_t writes = 0;
    for (const std::vector<ChangeWrite>& group : plan.Groups) writes += group.size();
    Transferred->GuardWrites(Watch, writes);
  }
  HoldEndingSignals();
  ChangeBegun = 1;
  return std::nullopt;
}

// The lease ends with the writes: the read-back's own open would otherwise wait for it. The lock
// stays as long as this opening does.
void OpenedFile::EndWrites(DiskResult& outcome) {
  Watch.End();
  if (S_ISREG(Status.st_mode)) Sys.Lease(Opened.Value, F_UNLCK);
  if (!outcome || !Transferred->Refused()) return;
  DiskError reason = *Transferred->Refused();
  const size_t putBack = outcome->Step.find("; putting the old serial back");
  if (putBack != std::string::npos) reason.Step += outcome->Step.substr(putBack);
  outcome = reason;
}

// An image file or block device by its path.
class PathPlace final : public Place {
 public:
  explicit PathPlace(const std::string& path) : Path(path) {}
  DiskResult Open(bool forChange, std::unique_ptr<Medium>& medium) override;
  bool NoMedium(const DiskError& failure) const override { return failure.Error == ENOMEDIUM; }
  DiskResult Witness(const uint8_t*) const override { return std::nullopt; }
  std::string MountedTo() const override { return Path; }

 private:
  std::string Path;
};

DiskResult PathPlace::Open(bool forChange, std::unique_ptr<Medium>& medium) {
  const int flags = (forChange ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY;
  Descriptor opened;
  opened.Reset(OpenWaitingForLease(Path, flags));
  if (opened.Value < 0) {
    if (forChange && IsReadOnlyError(errno))
      return FailedStep("read-only: cannot open it for writing", ErrorKind::ReadOnly);
    return FailedStep(forChange ? "cannot open it for writing" : "cannot open it");
  }
  struct stat status;
  if (Sys.Status(opened.Value, &status) != 0) return FailedStep("cannot examine it");
  if (S_ISDIR(status.st_mode))
    return DiskError{ErrorKind::Refused, "is a directory, not an image file or a block device"};
  if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode))
    return DiskError{ErrorKind::Refused, "is not an image file or a block device"};
  medium = std::make_unique<OpenedFile>(Path, opened.Value, status);
  opened.Value = -1;
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Place> MachineDrive(unsigned) { return nullptr; }

bool MachineHasDrive(unsigned) { return false; }

unsigned MachineCurrentDrive() { return 0; }

void ForgetChanges() {
  CancelEarlyCheck();
  DeliverHeldSignals();
  ChangeBegun = 0;
}

std::string MapDrive(char letter, const std::string& path, unsigned partition) {
  return MountDrive(letter, std::make_unique<PathPlace>(path), partition, path);
}
