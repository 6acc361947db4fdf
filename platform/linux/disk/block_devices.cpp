// SPDX-License-Identifier: MIT
// What reaches the same bytes as a block device, from sysfs and the loop devices' backings.
#include <fcntl.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/disk/disk.h"
#include "platform/linux/disk/holder_parts.h"
#include "platform/linux/disk/kernel_files.h"
#include "platform/linux/system_calls.h"

// The name sysfs gives is the file's path as the kernel knows it now, so the file found there
// is the one; where it is gone (" (deleted)") or cannot be looked at, the device itself is
// asked. Opening every loop device would be an open of each, which every other run checking a
// device watches for.
std::vector<LoopBacking> LoopBackings(const std::vector<LoopBacking>& known) {
  std::vector<LoopBacking> backings;
  for (const auto& [name, number] : LoopDevices()) {
    // Whole: a name cut at a line break in it could lead to another file.
    std::string file = WholeLine("/sys/block/" + name + "/loop/backing_file");
    if (file.empty()) continue;
    const LoopBacking* same = nullptr;
    for (const LoopBacking& loop : known)
      if (loop.Number == number && loop.File == file) same = &loop;
    if (same != nullptr) {
      backings.push_back(*same);
      continue;
    }
    LoopBacking backing{"/dev/" + name, file, number, 0, 0, 0};
    struct stat status;
    if (file.rfind(" (deleted)") == std::string::npos && stat(file.c_str(), &status) == 0 &&
        (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) {
      backing.FileDevice = status.st_dev;
      backing.FileInode = status.st_ino;
      if (S_ISBLK(status.st_mode)) backing.BackingDevice = status.st_rdev;
    } else {
      struct loop_info64 info;
      const int device = Sys.Open(backing.Device.c_str(), O_RDONLY);
      if (device >= 0 && Sys.LoopStatus(device, &info) == 0) {
        backing.FileDevice = static_cast<dev_t>(info.lo_device);
        backing.FileInode = static_cast<ino_t>(info.lo_inode);
        backing.BackingDevice = static_cast<dev_t>(info.lo_rdevice);
      }
      if (device >= 0) Sys.Close(device);
    }
    backings.push_back(backing);
  }
  return backings;
}

bool SameBytes::HasDevice(dev_t device) const {
  for (const ReachingDevice& known : Devices)
    if (known.Number == device) return true;
  return false;
}

bool SameBytes::HasFile(const FileIdentity& file) const {
  for (const auto& known : Files)
    if (known.first == file) return true;
  return false;
}

namespace {

// A block device's own sysfs folder, as a path under the kernel files' root; "" for none. The
// link in /sys/dev/block ("../../devices/virtual/block/loop0") is followed by its text alone:
// sysfs links lead straight to the folder, and realpath would ask about each folder on the way.
std::string SysfsFolderOf(dev_t device) {
  char target[4096];
  const ssize_t length = readlink(KernelPath(BlockDeviceLink(device)).c_str(), target, sizeof target - 1);
  if (length <= 0) return "";
  std::string folder = target[0] == '/' ? "" : "/sys/dev/block";
  for (size_t at = 0; at < static_cast<size_t>(length);) {
    size_t end = at;
    while (end < static_cast<size_t>(length) && target[end] != '/') ++end;
    const std::string part(target + at, end - at);
    if (part == "..") {
      folder.erase(folder.rfind('/'));
    } else if (!part.empty() && part != ".") {
      folder += "/" + part;
    }
    at = end + 1;
  }
  return folder;
}

bool IsPartitionFolder(const std::string& folder) {
  return access(KernelPath(folder + "/partition").c_str(), F_OK) == 0;
}

// The sysfs folder of a block device, and, where it is a whole disk and they are wanted, those
// of its partitions.
std::vector<std::pair<std::string, dev_t>> DeviceAndPartitions(dev_t device, bool withPartitions) {
  std::vector<std::pair<std::string, dev_t>> found;
  const std::string base = SysfsFolderOf(device);
  if (base.empty()) return found;
  found.emplace_back(base, device);
  if (!withPartitions || IsPartitionFolder(base)) return found;
  // A partition's folder is named for its disk ("loop0p1" in "loop0"): the other names need no
  // look.
  const std::string disk = base.substr(base.rfind('/') + 1);
  for (const std::string& name : Entries(base)) {
    if (name.compare(0, disk.size(), disk) != 0) continue;
    const dev_t partition = NumberIn(base + "/" + name + "/dev");
    if (partition != 0 && IsPartitionFolder(base + "/" + name)) found.emplace_back(base + "/" + name, partition);
  }
  return found;
}

std::string DeviceName(const std::string& folder) { return "/dev/" + folder.substr(folder.rfind('/') + 1); }

// The whole disk a partition's sysfs folder lies in (its parent folder); false for a whole disk.
bool WholeDiskOf(const std::string& folder, dev_t& wholeDisk) {
  if (!IsPartitionFolder(folder)) return false;
  wholeDisk = NumberIn(folder + "/../dev");
  return wholeDisk != 0;
}

}  // namespace

SameBytes SameBytesAs(dev_t device, const std::vector<LoopBacking>& loops) {
  SameBytes bytes;
  // Each with whether it came by another loop device, whether it is a partition's whole disk
  // (that one holds our bytes, but its other partitions do not), and whether it came by no loop.
  struct Pending {
    dev_t Number;
    bool AnotherLoop, WholeDiskAlone, Claimed;
  };
  std::vector<Pending> pending = {{device, false, false, true}};
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    const bool anotherLoop = next.AnotherLoop;
    for (const auto& [folder, number] : DeviceAndPartitions(next.Number, !next.WholeDiskAlone)) {
      dev_t wholeDisk = 0;
      if (WholeDiskOf(folder, wholeDisk) && !bytes.HasDevice(wholeDisk))
        pending.push_back({wholeDisk, anotherLoop, true, next.Claimed});
      if (bytes.HasDevice(number)) continue;
      bytes.Devices.push_back(ReachingDevice{number, DeviceName(folder), anotherLoop, next.Claimed});
      for (const LoopBacking& loop : loops) {
        if (loop.Number != number) continue;
        if (loop.BackingDevice != 0) {
          pending.push_back({loop.BackingDevice, anotherLoop, false, false});
        } else if (loop.FileInode != 0 && !bytes.HasFile({loop.FileDevice, loop.FileInode})) {
          bytes.Files.push_back({FileIdentity{loop.FileDevice, loop.FileInode}, loop.File});
        }
      }
    }
    for (const LoopBacking& loop : loops) {
      if (loop.Number == 0 || bytes.HasDevice(loop.Number)) continue;
      const bool stacked = loop.BackingDevice != 0 && bytes.HasDevice(loop.BackingDevice);
      const bool sameFile =
          loop.BackingDevice == 0 && loop.FileInode != 0 && bytes.HasFile({loop.FileDevice, loop.FileInode});
      if (stacked || sameFile) pending.push_back({loop.Number, true, false, false});
    }
  }
  return bytes;
}

namespace {

// The kernel's count of the events it has told udev of: 0 where it cannot be read.
uint64_t DeviceEvents() { return strtoull(FirstLine("/sys/kernel/uevent_seqnum").c_str(), nullptr, 10); }

}  // namespace

BytesListing ListSameBytes(dev_t device, const BytesListing& before) {
  BytesListing listing;
  // Counted first: an event during the listing counts as one after it.
  listing.Events = DeviceEvents();
  // A loop device detached and attached again keeps its number, and its new file may have the
  // old one's name: what was found of the backings before stands only where nothing happened.
  const bool nothingSince = before.Events != 0 && listing.Events == before.Events;
  listing.Loops = LoopBackings(nothingSince ? before.Loops : std::vector<LoopBacking>{});
  listing.Bytes = SameBytesAs(device, listing.Loops);
  return listing;
}

bool StillListed(const BytesListing& listing) { return listing.Events != 0 && DeviceEvents() == listing.Events; }

std::vector<std::string> NamesReaching(const std::string& path, const SameBytes& bytes) {
  std::vector<std::string> names = {path};
  for (const ReachingDevice& device : bytes.Devices) names.push_back(device.Name);
  for (const auto& [file, name] : bytes.Files) names.push_back(name);
  return names;
}

std::vector<std::string> HoldersOf(dev_t device) { return Entries(BlockDeviceLink(device) + "/holders"); }

std::string WholeDiskNodeOf(dev_t partition) {
  const std::string path = SysfsFolderOf(partition);
  dev_t wholeDisk = 0;
  if (path.empty() || !WholeDiskOf(path, wholeDisk)) return "";
  return DeviceName(path.substr(0, path.rfind('/')));
}
