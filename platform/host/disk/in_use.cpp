// SPDX-License-Identifier: MIT
// Who else has the volume. A change written under another user of the volume is lost when that
// user writes its own copy of the boot sector back (a FAT driver at unmount, an emulator at
// shutdown), so the change is refused while anyone does: the answer would be false.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/host/disk/disk.h"
#include "platform/host/disk/system_calls.h"

namespace {

std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* directory = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(directory))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(directory);
  }
  return names;
}

// The file behind each attached loop device, by device and inode: the name in sysfs may be
// stale or reach the file by another path. The device itself says, where we may open it.
struct LoopBacking {
  std::string Device;
  dev_t FileDevice;
  ino_t FileInode;
};

std::vector<LoopBacking> LoopBackings() {
  std::vector<LoopBacking> backings;
  for (const std::string& name : Entries("/sys/block")) {
    if (name.rfind("loop", 0) != 0) continue;
    std::string file = FirstLine("/sys/block/" + name + "/loop/backing_file");
    if (file.empty()) continue;
    LoopBacking backing{"/dev/" + name, 0, 0};
    struct loop_info64 info;
    const int device = open(backing.Device.c_str(), O_RDONLY | O_CLOEXEC);
    if (device >= 0 && ioctl(device, LOOP_GET_STATUS64, &info) == 0) {
      backing.FileDevice = static_cast<dev_t>(info.lo_device);
      backing.FileInode = static_cast<ino_t>(info.lo_inode);
    } else {
      const size_t deleted = file.rfind(" (deleted)");
      if (deleted != std::string::npos) file.erase(deleted);
      struct stat status;
      if (stat(file.c_str(), &status) == 0) {
        backing.FileDevice = status.st_dev;
        backing.FileInode = status.st_ino;
      }
    }
    if (device >= 0) close(device);
    backings.push_back(backing);
  }
  return backings;
}

}  // namespace

long LockHolderOf(const struct stat& status) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, where;
    long pid = 0;
    fields >> number >> kind;
    if (kind == "->") fields >> kind;  // a waiter, not a holder
    fields >> advisory >> mode >> pid >> where;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    if (sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &inode) == 3 && makedev(major, minor) == status.st_dev &&
        inode == status.st_ino && pid > 0 && pid != getpid())
      return pid;
  }
  return 0;
}

namespace {

DiskResult CheckImage(int descriptor, const struct stat& status) {
  // Any byte-range lock at all: QEMU, for one, locks bytes of its own choosing, not the serial's.
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (Sys.LockQuery(descriptor, &lock) != 0) return FailedStep("busy: cannot ask for the image's locks");
  if (lock.l_type != F_UNLCK) {
    const long holder = lock.l_pid > 0 ? lock.l_pid : LockHolderOf(status);
    return DiskError{"busy: another program holds a lock on the image" +
                     (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string())};
  }
  for (const LoopBacking& backing : LoopBackings()) {
    if (backing.FileDevice == status.st_dev && backing.FileInode == status.st_ino)
      return DiskError{"busy: the image is the backing file of " + backing.Device};
  }
  return std::nullopt;
}

// The sysfs folder of a block device, and of its partitions when it is a whole disk.
std::vector<std::pair<std::string, dev_t>> DeviceAndPartitions(dev_t device) {
  std::vector<std::pair<std::string, dev_t>> found;
  char link[64];
  snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
  char* folder = realpath(link, nullptr);
  if (folder == nullptr) return found;
  const std::string base = folder;
  free(folder);
  found.emplace_back(base, device);
  for (const std::string& name : Entries(base)) {
    unsigned partMajor, partMinor;
    if (sscanf(FirstLine(base + "/" + name + "/dev").c_str(), "%u:%u", &partMajor, &partMinor) == 2 &&
        access((base + "/" + name + "/partition").c_str(), F_OK) == 0)
      found.emplace_back(base + "/" + name, makedev(partMajor, partMinor));
  }
  return found;
}

std::string MountPointOf(dev_t device) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    unsigned deviceMajor, deviceMinor;
    if (sscanf(numbers.c_str(), "%u:%u", &deviceMajor, &deviceMinor) == 2 &&
        makedev(deviceMajor, deviceMinor) == device)
      return point;
  }
  return "";
}

DiskResult CheckDevice(const struct stat& status) {
  for (const auto& [folder, device] : DeviceAndPartitions(status.st_rdev)) {
    const std::string name = folder.substr(folder.rfind('/') + 1);
    const std::string point = MountPointOf(device);
    if (!point.empty()) return DiskError{"mounted: /dev/" + name + " is mounted on " + point};
    const std::vector<std::string> holders = Entries(folder + "/holders");
    if (!holders.empty()) return DiskError{"busy: /dev/" + name + " is held by " + holders.front()};
  }
  // A second loop device over the same image sees none of the first one's users.
  const std::vector<LoopBacking> backings = LoopBackings();
  char self[32];
  snprintf(self, sizeof self, "/dev/loop%u", minor(status.st_rdev));
  for (const LoopBacking& mine : backings) {
    if (major(status.st_rdev) != 7 || mine.Device != self || mine.FileInode == 0) continue;
    for (const LoopBacking& other : backings) {
      if (other.Device != mine.Device && other.FileDevice == mine.FileDevice && other.FileInode == mine.FileInode)
        return DiskError{"busy: " + other.Device + " reaches the same image"};
    }
  }
  return std::nullopt;
}

}  // namespace

DiskResult CheckNotInUse(int descriptor, const struct stat& status) {
  return S_ISBLK(status.st_mode) ? CheckDevice(status) : CheckImage(descriptor, status);
}
