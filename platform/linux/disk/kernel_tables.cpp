// SPDX-License-Identifier: MIT
// The kernel's tables of locks, mounts and block devices, as /proc writes them.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/linux/disk/disk.h"
#include "platform/linux/disk/holder_parts.h"
#include "platform/linux/disk/kernel_files.h"

void EachLock(const std::function<bool(long pid, const FileIdentity& file)>& visit) {
  // "1: POSIX  ADVISORY  WRITE 4242 08:01:1234 0 EOF", "2: OFDLCK ADVISORY READ -1 08:01:99 100 100";
  // a waiter's line has "->" after the number.
  EachLine("/proc/locks", [&](const char* line) {
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    long pid = 0;
    if (strstr(line, "->") != nullptr) return false;
    if (sscanf(line, "%*s %*s %*s %*s %ld %x:%x:%lu", &pid, &major, &minor, &inode) != 4) return false;
    return visit(pid, FileIdentity{makedev(major, minor), static_cast<ino_t>(inode)});
  });
}

long LockHolderOf(const struct stat& status) {
  long holder = 0;
  EachLock([&](long pid, const FileIdentity& file) {
    if (!(file == FileIdentity{status.st_dev, status.st_ino}) || pid <= 0 || pid == getpid()) return false;
    holder = pid;
    return true;
  });
  return holder;
}

std::vector<Mount> Mounts() {
  std::vector<Mount> mounts;
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the third field is
  // the device, the fifth where it is mounted, the second after " - " the source.
  EachLine("/proc/self/mountinfo", [&](const char* line) {
    unsigned deviceMajor, deviceMinor;
    char where[4096];
    if (sscanf(line, "%*s %*s %u:%u %*s %4095s", &deviceMajor, &deviceMinor, where) != 3) return false;
    Mount mount{makedev(deviceMajor, deviceMinor), 0, where};
    const char* tail = strstr(line, " - ");
    char source[4096];
    struct stat status;
    if (tail != nullptr && sscanf(tail, " - %*s %4095s", source) == 1 && source[0] == '/' &&
        stat(source, &status) == 0 && S_ISBLK(status.st_mode))
      mount.SourceDevice = status.st_rdev;
    mounts.push_back(std::move(mount));
    return false;
  });
  return mounts;
}

std::string MountPointOf(const std::vector<Mount>& mounts, dev_t device) {
  for (const Mount& mount : mounts)
    if (mount.Number == device || mount.SourceDevice == device) return mount.Point;
  return "";
}

bool ProcessesHidden() {
  bool hidden = false;
  EachLine("/proc/self/mountinfo", [&](const char* line) {
    const char* tail = strstr(line, " - proc ");
    if (tail == nullptr) return false;
    hidden = strstr(tail, "hidepid=2") != nullptr || strstr(tail, "hidepid=invisible") != nullptr;
    return true;
  });
  return hidden;
}

// /proc/partitions lists every block device of non-zero size, so an unattached loop device
// (size 0) is left out and need not be asked: asking sysfs about each of them cost a change a
// twentieth of its time. Without /proc, every one is asked.
std::vector<std::pair<std::string, dev_t>> LoopDevices() {
  std::vector<std::pair<std::string, dev_t>> devices;
  const bool listed = EachLine("/proc/partitions", [&](const char* line) {
    unsigned numberMajor, numberMinor;
    char name[64];
    if (sscanf(line, "%u %u %*u %63s", &numberMajor, &numberMinor, name) == 3 && strncmp(name, "loop", 4) == 0)
      devices.emplace_back(name, makedev(numberMajor, numberMinor));
    return false;
  });
  if (listed) return devices;
  for (const std::string& name : Entries("/sys/block"))
    if (name.rfind("loop", 0) == 0) devices.emplace_back(name, NumberIn("/sys/block/" + name + "/dev"));
  return devices;
}
