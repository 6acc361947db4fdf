// SPDX-License-Identifier: MIT
// Who else has the volume. A change written under another user of the volume is lost when that
// user writes its own copy of the boot sector back (a FAT driver at unmount, an emulator at
// shutdown), so the change is refused while anyone does: the answer would be false.
#include <dirent.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>


#include "platform/host/disk/disk.h"
#include "platform/host/disk/system_calls.h"

namespace {

// The first line of a small /sys file, read straight into the stack: each change reads one per
// loop device, and a stdio stream's buffer would cost more than the read.
std::string FirstLine(const std::string& path) {
  char buffer[4096];
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return "";
  const ssize_t got = read(file, buffer, sizeof buffer - 1);
  close(file);
  if (got <= 0) return "";
  buffer[got] = 0;
  const char* end = strchr(buffer, '\n');
  return std::string(buffer, end != nullptr ? end - buffer : got);
}

// Each line of the file in turn, until the visitor returns true.
template <typename Visitor>
void EachLine(const char* path, Visitor visit) {
  FILE* file = fopen(path, "re");
  if (file == nullptr) return;
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, file) > 0 && !visit(line)) {
  }
  free(line);
  fclose(file);
}

// The names in a /sys folder, read with getdents64 into the stack rather than through opendir,
// whose 32 KiB buffer is more than a folder of a few dozen names needs.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return names;
  alignas(8) char buffer[4096];
  for (long got; (got = syscall(SYS_getdents64, directory, buffer, sizeof buffer)) > 0;) {
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
      at += entry->d_reclen;
    }
  }
  close(directory);
  return names;
}

// The file behind each attached loop device, by device and inode: the name in sysfs may be
// stale or reach the file by another path. The device itself says, where we may open it.
struct LoopBacking {
  std::string Device;
  dev_t FileDevice;
  ino_t FileInode;
};

// The loop devices that map any bytes. /proc/partitions lists every block device of non-zero
// size, so an unattached loop device (size 0) is left out and need not be asked: asking sysfs
// about each of them cost a change a twentieth of its time. Without /proc, every one is asked.
std::vector<std::string> LoopDevices() {
  std::vector<std::string> names;
  bool listed = false;
  EachLine("/proc/partitions", [&](const char* line) {
    listed = true;
    char name[64];
    if (sscanf(line, "%*u %*u %*u %63s", name) == 1 && strncmp(name, "loop", 4) == 0) names.push_back(name);
    return false;
  });
  if (listed) return names;
  for (const std::string& name : Entries("/sys/block"))
    if (name.rfind("loop", 0) == 0) names.push_back(name);
  return names;
}

std::vector<LoopBacking> LoopBackings() {
  std::vector<LoopBacking> backings;
  for (const std::string& name : LoopDevices()) {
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
  long holder = 0;
  // "1: POSIX  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->" after the number.
  EachLine("/proc/locks", [&](const char* line) {
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    long pid = 0;
    if (strstr(line, "->") != nullptr) return false;
    if (sscanf(line, "%*s %*s %*s %*s %ld %x:%x:%lu", &pid, &major, &minor, &inode) == 4 &&
        makedev(major, minor) == status.st_dev && inode == status.st_ino && pid > 0 && pid != getpid()) {
      holder = pid;
      return true;
    }
    return false;
  });
  return holder;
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
  std::string point;
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the third field is
  // the device, the fifth where it is mounted.
  EachLine("/proc/self/mountinfo", [&](const char* line) {
    unsigned deviceMajor, deviceMinor;
    char where[4096];
    if (sscanf(line, "%*s %*s %u:%u %*s %4095s", &deviceMajor, &deviceMinor, where) == 3 &&
        makedev(deviceMajor, deviceMinor) == device) {
      point = where;
      return true;
    }
    return false;
  });
  return point;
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
