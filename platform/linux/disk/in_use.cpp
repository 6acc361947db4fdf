// SPDX-License-Identifier: MIT
// Who else has the volume. A change written under another user of the volume is lost when that
// user writes its own copy of the boot sector back (a FAT driver at unmount, a file system in
// user space, an emulator at shutdown), so the change is refused while anyone does: the answer
// would be false. An image answers by its lease (image_holders.cpp); a block device, already
// ours exclusively, by the kernel's tables and every process's descriptors, watched for opens
// from before they are asked until the last write.
#include <errno.h>
#include <sys/stat.h>

#include "platform/linux/disk/disk.h"
#include "platform/linux/disk/holder_parts.h"

// Whether everything that reaches the bytes now was reached before.
bool Within(const SameBytes& now, const SameBytes& before) {
  for (const ReachingDevice& device : now.Devices)
    if (!before.HasDevice(device.Number)) return false;
  for (const auto& [file, name] : now.Files)
    if (!before.HasFile(file)) return false;
  return true;
}

namespace {

// A lock on an image behind any of them, from the kernel's table of locks.
DiskResult LockedImage(const SameBytes& bytes) {
  for (const auto& [file, name] : bytes.Files) {
    long holder = 0;
    bool locked = false;
    EachLock([&](long pid, const FileIdentity& lockedFile) {
      if (!(lockedFile == file)) return false;
      locked = true;
      holder = pid;
      return pid > 0;
    });
    if (!locked) continue;
    SameBytes image;
    image.Files.push_back({file, name});
    bool seeing = true;
    const std::optional<Opener> opener = holder > 0 ? std::optional<Opener>(Opener{holder, CommandOf(holder), name})
                                                    : FindOpener(image, EveryProcessVisible(), seeing);
    return DiskError{ErrorKind::InUse, "busy: another program holds a lock on " + name + ", the image behind it" +
                                           (opener ? " (" + Named(*opener) + ")" : std::string())};
  }
  return std::nullopt;
}

// Whether the mount table is read for the devices the exclusive open covers. A kernel mount of
// them is kept out by it; a file system in user space mounts with an open of its own, which only
// a look at the processes, or a watch on opens since, rules out.
enum class MountTable { Read, LeftOutForClaimed };

// A mount or a holder of any of them, read from the mount table and sysfs.
DiskResult MountedOrHeld(const SameBytes& bytes, MountTable table) {
  std::vector<Mount> mounts;
  bool read = false;
  for (const ReachingDevice& device : bytes.Devices) {
    if (!read && (table == MountTable::Read || !device.Claimed)) {
      mounts = Mounts();
      read = true;
    }
    const std::string point = MountPointOf(mounts, device.Number);
    // A desktop mounts a stick as soon as it is plugged in, and its user may unmount it so.
    if (!point.empty())
      return DiskError{ErrorKind::InUse, "mounted: " + device.Name + " is mounted on " + point +
                                             "; unmount it first: udisksctl unmount -b " + device.Name};
    const std::vector<std::string> holders = HoldersOf(device.Number);
    if (!holders.empty()) return DiskError{ErrorKind::InUse, "busy: " + device.Name + " is held by " + holders.front()};
  }
  return std::nullopt;
}

// Everything but the processes' descriptors, which are asked last: they cost the most. The
// table of locks costs the kernel a grace period of its own (tens of milliseconds after a quiet
// spell): it is read only to name the holder where each image can be asked itself without the
// watch taking our open for another's.
enum class Locks { AskEachImage, ReadTheTable };
DiskResult HeldByTheKernel(const SameBytes& bytes, Locks locks, MountTable table = MountTable::Read) {
  if (DiskResult held = MountedOrHeld(bytes, table)) return held;
  // Another loop device over the same bytes sees none of our users, nor we its: it is refused
  // whether or not anyone uses it now.
  for (const ReachingDevice& device : bytes.Devices)
    if (device.AnotherLoop) return DiskError{ErrorKind::InUse, "busy: " + device.Name + " reaches the same bytes"};
  if (locks == Locks::AskEachImage && ImagesLockFree(bytes)) return std::nullopt;
  return LockedImage(bytes);
}

DiskResult CheckReaching(const SameBytes& bytes, Locks locks) {
  if (DiskResult held = HeldByTheKernel(bytes, locks)) return held;
  bool seeing = true;
  if (const std::optional<Opener> opener = FindLastingOpener(bytes, seeing)) return OpenElsewhere(*opener);
  if (!seeing) return CannotSeeEveryOpener("the device");
  return std::nullopt;
}

}  // namespace

// The device, as it was checked: what reaches its bytes, each node and file watched for opens.
struct HolderWatch::Reach {
  dev_t Device;
  std::string Path;
  BytesListing Listing;
  std::unique_ptr<OpenWatch> Opens;
  // No program but ours has had the device open since before the look at the processes.
  bool NoOpenerSinceTheLook = false;
};

HolderWatch::HolderWatch() = default;
HolderWatch::~HolderWatch() = default;

namespace {

// The drive's own path (which may be a node outside /dev), the nodes in /dev of every device
// that reaches the bytes, and the images behind them, where a new loop device or a file system
// in user space would open them.
DiskResult WatchEveryName(HolderWatch::Reach& reach) {
  for (const std::string& name : NamesReaching(reach.Path, reach.Listing.Bytes))
    if (!reach.Opens->Add(name))
      return DiskError{ErrorKind::InUse, "busy: cannot watch " + name + " for other programs opening it", errno};
  return std::nullopt;
}

// Programs open devices for a moment (udev's probe, blkid); one that keeps them open, or came
// with a mount, a lock or a loop device of its own, is a holder. A look is settled once no open
// came while it was made; whoever keeps opening them through every look leaves the question
// open. Between the writes of a change one look is all there is: the copies disagree meanwhile.
constexpr int MostLooksAgain = 10;

Locks LocksFor(const HolderWatch::Reach& reach) {
  return reach.Opens->TellsOursApart() ? Locks::AskEachImage : Locks::ReadTheTable;
}

DiskResult LookAgain(HolderWatch::Reach& reach, int mostLooks, const std::string& unsettled) {
  for (int look = 0;; ++look) {
    if (!reach.Opens->Opened()) return std::nullopt;
    reach.NoOpenerSinceTheLook = false;
    if (look == mostLooks)
      return DiskError{ErrorKind::InUse, "busy: " + reach.Listing.Bytes.Devices.front().Name + unsettled};
    reach.Listing = ListSameBytes(reach.Device, reach.Listing);
    if (DiskResult failed = WatchEveryName(reach)) return failed;
    if (DiskResult busy = CheckReaching(reach.Listing.Bytes, LocksFor(reach))) return busy;
  }
}

const char KeptBusy[] = " keeps being opened by other programs: try again once they are done";

// The device is ours exclusively already, so no kernel mount and no device-mapper or md holder
// can come in; the rest is watched from before the processes are asked until the last write.
DiskResult CheckDevice(const struct stat& status, const std::string& path, HolderWatch& watch) {
  auto reach = std::make_unique<HolderWatch::Reach>();
  reach->Device = status.st_rdev;
  reach->Path = path;
  // The look begun with the show has ended, its own opens over, before the change watches.
  BytesListing watched;  // every name of its bytes is watched
  reach->Opens = EarlyWatch(status.st_rdev, watched);
  const bool lookedEarly = reach->Opens != nullptr;
  if (!lookedEarly) reach->Opens = std::make_unique<OpenWatch>();
  // A loop device attached over the image after a listing and before its watch began is in
  // neither: a listing made once every name in it was watched is in the list or its open is in
  // the watch. The look's own listing stands where no device event has come since it was made
  // (a loop device stacked on ours through a node outside /dev opens no name watched). A name
  // that had no node yet when it was first watched (udev makes them a while after the device)
  // is tried again with each listing; one watched already costs nothing.
  for (int look = 0;; ++look) {
    reach->Listing =
        look == 0 && lookedEarly && StillListed(watched) ? watched : ListSameBytes(status.st_rdev, reach->Listing);
    if (DiskResult failed = WatchEveryName(*reach)) return failed;
    if (Within(reach->Listing.Bytes, watched.Bytes)) break;
    if (look == MostLooksAgain) return DiskError{ErrorKind::InUse, "busy: " + path + KeptBusy};
    watched.Bytes = reach->Listing.Bytes;
  }
  // The processes were looked at while the conversation ran, and nobody has opened the device
  // since: the kernel's tables are all that can have changed, the locks among them, which a
  // descriptor handed over a socket takes without an open. They are asked just before the
  // first write.
  reach->NoOpenerSinceTheLook = lookedEarly && EarlyCheckFoundNone(reach->Device, reach->Listing.Bytes, *reach->Opens);
  if (!reach->NoOpenerSinceTheLook)
    if (DiskResult busy = CheckReaching(reach->Listing.Bytes, LocksFor(*reach))) return busy;
  if (DiskResult busy = LookAgain(*reach, MostLooksAgain, KeptBusy)) return busy;
  watch.Watched = std::move(reach);
  return std::nullopt;
}

}  // namespace

DiskResult CheckNotInUse(int descriptor, const struct stat& status, const std::string& path, HolderWatch& watch) {
  return S_ISBLK(status.st_mode) ? CheckDevice(status, path, watch) : CheckImage(descriptor, status);
}

DiskError ExclusiveHolderOf(const struct stat& status) {
  const SameBytes bytes = SameBytesAs(status.st_rdev, LoopBackings());
  if (DiskResult held = HeldByTheKernel(bytes, Locks::AskEachImage)) return *held;
  bool seeing = true;
  if (const std::optional<Opener> opener = FindLastingOpener(bytes, seeing)) return OpenElsewhere(*opener);
  return DiskError{ErrorKind::InUse, "busy: the device is mounted or held", EBUSY};
}

DiskResult HolderWatch::BeforeFirstWrite() {
  if (!Watched) return std::nullopt;
  const MountTable table = Watched->NoOpenerSinceTheLook ? MountTable::LeftOutForClaimed : MountTable::Read;
  if (DiskResult held = HeldByTheKernel(Watched->Listing.Bytes, LocksFor(*Watched), table)) return held;
  return LookAgain(*Watched, MostLooksAgain, KeptBusy);
}

DiskResult HolderWatch::BeforeWrite() {
  if (!Watched) return std::nullopt;
  return LookAgain(*Watched, 1, " was opened by other programs again and again while the change was written");
}

void HolderWatch::End() { Watched.reset(); }
