// SPDX-License-Identifier: MIT
// The holder check's files and what each gives the others: every name that crosses a file of
// the check, grouped by the file that defines it. disk.h is what the rest of the back end sees.
// The same bytes may be reached by many names: the image, loop devices over it or stacked on
// ours, the device a loop device of ours maps, the partitions of any of them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/disk/disk.h"

// A file by what identifies it, whatever path reaches it.
struct FileIdentity {
  dev_t Device;
  ino_t Inode;
  bool operator==(const FileIdentity& other) const { return Device == other.Device && Inode == other.Inode; }
};

// kernel_tables.cpp: the kernel's tables of locks, mounts and block devices.
// Each lock in the table: its pid (-1 for an open-file-description lock, which belongs to no
// process) and the file it is on, until the visitor returns true. A waiter is no lock yet.
void EachLock(const std::function<bool(long pid, const FileIdentity& file)>& visit);
// One mount: the device number the mount table gives, and, for a file system in user space
// (whose number is its own), the block device its source names (else 0).
struct Mount {
  dev_t Number, SourceDevice;
  std::string Point;
};
// The mount table, read once for every device a check asks about.
std::vector<Mount> Mounts();
// Where a device is mounted, by its number or by a source that names it; "" where it is not.
std::string MountPointOf(const std::vector<Mount>& mounts, dev_t device);
// Whether /proc hides other users' processes altogether (hidepid=2): then their absence says
// nothing.
bool ProcessesHidden();
// The loop devices that map any bytes ("loop3"), with their numbers.
std::vector<std::pair<std::string, dev_t>> LoopDevices();

// block_devices.cpp: what reaches the same bytes, from sysfs and the loop devices.
// The file behind an attached loop device, by device and inode.
struct LoopBacking {
  std::string Device;
  std::string File;  // as sysfs names it, for the reason
  dev_t Number;      // the loop device's own
  dev_t FileDevice;
  ino_t FileInode;
  dev_t BackingDevice;  // where the backing file is a block device, that device; else 0
};
// Every attached loop device's backing; those already known (by number and backing file's
// name) are not asked again, which holds only while no loop device was attached again since.
std::vector<LoopBacking> LoopBackings(const std::vector<LoopBacking>& known = {});
// A device that reaches the bytes, by number, with its /dev name; another loop device over the
// same bytes is marked: whoever uses it is out of our sight.
struct ReachingDevice {
  dev_t Number;
  std::string Name;
  bool AnotherLoop;
  // The device itself, its partitions or its whole disk: the exclusive open of the device
  // keeps every kernel mount of these out.
  bool Claimed;
};
// Everything that reaches the same bytes as the volume, and a name for each to say which one
// is in use.
struct SameBytes {
  std::vector<ReachingDevice> Devices;
  std::vector<std::pair<FileIdentity, std::string>> Files;
  bool HasDevice(dev_t device) const;
  bool HasFile(const FileIdentity& file) const;
};
// The device, its partitions, the device or image a loop device of ours maps, and every loop
// device over any of those, with their partitions, until nothing new turns up.
SameBytes SameBytesAs(dev_t device, const std::vector<LoopBacking>& loops);
// What reached a device's bytes at one listing: the loop devices' backings it was made of, and
// the kernel's count of device events just before it (0 where it cannot be read).
struct BytesListing {
  std::vector<LoopBacking> Loops;
  SameBytes Bytes;
  uint64_t Events = 0;
};
// A listing of what reaches the device's bytes now, taking the loop devices' backings of the
// one before where no device event has come since it.
BytesListing ListSameBytes(dev_t device, const BytesListing& before = {});
// Whether the listing is still what one made now would be: what reaches a device's bytes
// changes only with a device event (a device added or removed, a loop device attached, detached
// or given another file, a disk given its partitions), and none has come since.
bool StillListed(const BytesListing& listing);
// The drive's own path, then the name of every device and image that reaches the same bytes: what
// a watch on opens watches.
std::vector<std::string> NamesReaching(const std::string& path, const SameBytes& bytes);
// The block devices that hold the device's bytes as their own (/sys/dev/block/N:M/holders:
// device-mapper, md), by name.
std::vector<std::string> HoldersOf(dev_t device);

// process_openers.cpp: the programs that have one of them open, found through every process's
// descriptors.
struct Opener {
  long Pid = 0;
  std::string Command;
  std::string What;
};
// The process's command name, for naming it.
std::string CommandOf(long pid);
// Whether every process can be looked at: as root, or where /proc hides none.
bool EveryProcessVisible();
// The opener found, if any; seeing is false where some process could not be looked at (visible
// says whether /proc shows them all): then no opener found does not mean there is none.
std::optional<Opener> FindOpener(const SameBytes& bytes, bool visible, bool& seeing);
// An opener that keeps it open through a few looks: one that opens it for a moment (udev's
// probe, a show) is no holder.
std::optional<Opener> FindLastingOpener(const SameBytes& bytes, bool& seeing);
// How many looks FindLastingOpener makes, and how far apart.
constexpr int OpenerLooks = 5;
constexpr int OpenerLookMilliseconds = 10;
// "pid 4242, qemu".
std::string Named(const Opener& opener);
// The reason for a device or image the opener keeps open.
DiskError OpenElsewhere(const Opener& opener);
// What is said where another user's programs cannot be looked at: not knowing is not free.
DiskError CannotSeeEveryOpener(const std::string& what);

// open_watch.cpp: the child that keeps the watch's queues, made once, by the first thread to
// ask, while the others go on.
void StartWatchKeeper();
// That child, which holds copies of the run's descriptors from its start until it has closed
// them (a look at the processes passes it by); -1 where there is none yet.
pid_t KeeperProcess();

// Set while a look begun beside the conversation is called off: every scan ends at once, not
// seeing.
extern std::atomic<bool> OpenerScanStopped;

// early_check.cpp: the look begun when the drive was shown.
// The watch on opens the look begun for the device set up before it began, for the change to go
// on with (one watch, not a second, whose end would cost the kernel another grace period);
// nullptr where that look found an opener or could not watch every name; watched is then what
// reached the bytes when it began, every name of it watched.
std::unique_ptr<OpenWatch> EarlyWatch(dev_t device, BytesListing& watched);
// Whether the look begun for the device when it was shown found no opener, and nobody but us has
// opened any of its names since it began (asked of its watch, now the change's), the names
// reaching the same bytes now among them: then the change need not look again. Each look
// answers once.
bool EarlyCheckFoundNone(dev_t device, const SameBytes& bytes, OpenWatch& opens);

// in_use.cpp: the device's check.
// Whether everything that reaches the bytes now was reached before.
bool Within(const SameBytes& now, const SameBytes& before);

// image_holders.cpp: an image's holders, by the lease and the locks.
// Refuse an image that another program has open with locks of its own, or that backs a loop
// device, keeping the lease that keeps openers waiting until the change ends.
DiskResult CheckImage(int descriptor, const struct stat& status);
// Whether no other program holds a lock on any image behind the device, asked of each image
// itself (an open of ours): a byte-range lock of any kind by another open file, or a whole-file
// lock, shared or exclusive; false also where an image cannot be asked so.
bool ImagesLockFree(const SameBytes& bytes);
