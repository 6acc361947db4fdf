// SPDX-License-Identifier: MIT
// Who else has the volume. A change written under another user of the volume is lost when that
// user writes its own copy of the boot sector back (a FAT driver at unmount, a file system in
// user space, an emulator at shutdown), so the change is refused while anyone does: the answer
// would be false. The same bytes may be reached by many names: the image, loop devices over it
// or stacked on ours, the device a loop device of ours maps, the partitions of any of them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/linux/disk/disk.h"
#include "platform/linux/system_calls.h"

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

// The file behind each attached loop device, by device and inode. The name sysfs gives is the
// file's path as the kernel knows it now, so the file found there is the one; where it is gone
// (" (deleted)") or cannot be looked at, the device itself is asked. Opening every loop device
// would be an open of each, which every other run checking a device watches for.
struct LoopBacking {
  std::string Device;
  std::string File;  // as sysfs names it, for the reason
  dev_t Number;      // the loop device's own
  dev_t FileDevice;
  ino_t FileInode;
  dev_t BackingDevice;  // where the backing file is a block device, that device; else 0
};

// A device number as sysfs writes it ("7:0"); 0 where the file says none.
dev_t NumberIn(const std::string& path) {
  unsigned numberMajor, numberMinor;
  if (sscanf(FirstLine(path).c_str(), "%u:%u", &numberMajor, &numberMinor) != 2) return 0;
  return makedev(numberMajor, numberMinor);
}

// The loop devices that map any bytes, with their numbers. /proc/partitions lists every block
// device of non-zero size, so an unattached loop device (size 0) is left out and need not be
// asked: asking sysfs about each of them cost a change a twentieth of its time. Without /proc,
// every one is asked.
std::vector<std::pair<std::string, dev_t>> LoopDevices() {
  std::vector<std::pair<std::string, dev_t>> devices;
  bool listed = false;
  EachLine("/proc/partitions", [&](const char* line) {
    listed = true;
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

// Those already known (by number and backing file's name) are not asked again: opening one that
// is watched would be an open like anyone's.
std::vector<LoopBacking> LoopBackings(const std::vector<LoopBacking>& known = {}) {
  std::vector<LoopBacking> backings;
  for (const auto& [name, number] : LoopDevices()) {
    std::string file = FirstLine("/sys/block/" + name + "/loop/backing_file");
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
      const int device = open(backing.Device.c_str(), O_RDONLY | O_CLOEXEC);
      if (device >= 0 && ioctl(device, LOOP_GET_STATUS64, &info) == 0) {
        backing.FileDevice = static_cast<dev_t>(info.lo_device);
        backing.FileInode = static_cast<ino_t>(info.lo_inode);
        backing.BackingDevice = static_cast<dev_t>(info.lo_rdevice);
      }
      if (device >= 0) close(device);
    }
    backings.push_back(backing);
  }
  return backings;
}

// A file by what identifies it, whatever path reaches it.
struct FileIdentity {
  dev_t Device;
  ino_t Inode;
  bool operator==(const FileIdentity& other) const { return Device == other.Device && Inode == other.Inode; }
};

// Everything that reaches the same bytes as the volume: block devices by number, files by
// identity, and a name for each to say which one is in use. Another loop device over the same
// bytes is marked: whoever uses it is out of our sight.
struct ReachingDevice {
  dev_t Number;
  std::string Name;
  bool AnotherLoop;
};
struct SameBytes {
  std::vector<ReachingDevice> Devices;
  std::vector<std::pair<FileIdentity, std::string>> Files;
  bool HasDevice(dev_t device) const {
    for (const ReachingDevice& known : Devices)
      if (known.Number == device) return true;
    return false;
  }
  bool HasFile(const FileIdentity& file) const {
    for (const auto& known : Files)
      if (known.first == file) return true;
    return false;
  }
};

// Each lock in the kernel's table: its pid (-1 for an open-file-description lock, which
// belongs to no process) and the file it is on, until the visitor returns true. A waiter's line
// has "->" after the number and is no lock yet.
template <typename Visitor>
void EachLock(Visitor visit) {
  // "1: POSIX  ADVISORY  WRITE 4242 08:01:1234 0 EOF", "2: OFDLCK ADVISORY READ -1 08:01:99 100 100"
  EachLine("/proc/locks", [&](const char* line) {
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    long pid = 0;
    if (strstr(line, "->") != nullptr) return false;
    if (sscanf(line, "%*s %*s %*s %*s %ld %x:%x:%lu", &pid, &major, &minor, &inode) != 4) return false;
    return visit(pid, FileIdentity{makedev(major, minor), static_cast<ino_t>(inode)});
  });
}

// Another process that has one of the things open, found as fuser finds it: every descriptor
// of every process, by what it reaches. It costs a stat per descriptor on the machine, so only
// block devices, which need root anyway and whose flushes take far longer, and images whose
// holder must be named, are asked.
struct Opener {
  long Pid = 0;
  std::string Command;
  std::string What;
};

std::string CommandOf(long pid) { return FirstLine("/proc/" + std::to_string(pid) + "/comm"); }

// Whether /proc hides other users' processes altogether (hidepid=2): then their absence says
// nothing.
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

// Whether every process can be looked at: as root, or where /proc hides none.
bool EveryProcessVisible() { return geteuid() == 0 || !ProcessesHidden(); }

// Whether the process has ended since it was listed (gone, or a zombie waiting for its parent):
// its files are closed, so not being able to look at them says nothing.
bool Ended(const std::string& pid) {
  const std::string status = FirstLine("/proc/" + pid + "/stat");
  const size_t command = status.rfind(')');
  if (command == std::string::npos || command + 2 >= status.size()) return true;
  return status[command + 2] == 'Z' || status[command + 2] == 'X';
}

// One process's descriptors, each asked only its device and inode: the opener among them, if
// any; false where they could not be looked at though the process still runs (another user's, to
// anyone but root).
bool LookAtProcess(const std::string& name, const SameBytes& bytes, std::optional<Opener>& found) {
  const int folder = open(("/proc/" + name + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return errno == ENOENT || Ended(name);  // gone, or not ours to look at
  const long pid = atol(name.c_str());
  alignas(8) char buffer[4096];
  for (long got; !found && (got = syscall(SYS_getdents64, folder, buffer, sizeof buffer)) > 0;) {
    for (long at = 0; !found && at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      struct stat status;
      if (entry->d_name[0] == '.' || fstatat(folder, entry->d_name, &status, 0) != 0) continue;
      for (const ReachingDevice& device : bytes.Devices)
        if (S_ISBLK(status.st_mode) && status.st_rdev == device.Number)
          found = Opener{pid, CommandOf(pid), device.Name};
      for (const auto& [file, what] : bytes.Files)
        if (!S_ISBLK(status.st_mode) && file == FileIdentity{status.st_dev, status.st_ino})
          found = Opener{pid, CommandOf(pid), what};
    }
  }
  close(folder);
  return true;
}

// The opener found, if any; seeing is false where some process could not be looked at (visible
// says whether /proc shows them all): then no opener found does not mean there is none. The
// processes are cut into one run of neighbours for each thread, in /proc's order, the first run
// the calling thread's; of the openers found, the one listed first is named, as a look one
// process after another would name it, and no thread looks past it.
std::optional<Opener> FindOpener(const SameBytes& bytes, bool visible, bool& seeing) {
  const std::string self = std::to_string(getpid());
  std::vector<std::string> processes;
  for (std::string& name : Entries("/proc"))
    if (name.find_first_not_of("0123456789") == std::string::npos && name != self) processes.push_back(std::move(name));
  const unsigned threads = ScanThreads(processes.size());
  std::atomic<size_t> firstFound{processes.size()};
  std::atomic<bool> unseen{false};
  std::mutex foundLock;
  std::optional<Opener> found;
  OnThreads(threads, [&](unsigned thread) {
    const size_t end = processes.size() * (thread + 1) / threads;
    for (size_t index = processes.size() * thread / threads; index < end && index < firstFound.load(); ++index) {
      std::optional<Opener> opener;
      if (!LookAtProcess(processes[index], bytes, opener)) unseen = true;
      if (!opener) continue;
      const std::lock_guard<std::mutex> hold(foundLock);
      if (index < firstFound.load()) {
        firstFound = index;
        found = std::move(opener);
      }
      return;
    }
  });
  seeing = visible && !unseen;
  return found;
}

// Programs open devices and images for a moment: udev's probe after a change, another run of
// ours asking each loop device what it maps, a show. Only one that keeps it open is a holder.
constexpr int OpenerLooks = 5;
constexpr int OpenerLookMilliseconds = 10;

std::optional<Opener> FindLastingOpener(const SameBytes& bytes, bool& seeing) {
  const bool visible = EveryProcessVisible();
  std::optional<Opener> opener = FindOpener(bytes, visible, seeing);
  for (int look = 1; opener && look < OpenerLooks; ++look) {
    usleep(OpenerLookMilliseconds * 1000);
    opener = FindOpener(bytes, visible, seeing);
  }
  return opener;
}

// What is said where another user's programs cannot be looked at: not knowing is not free.
DiskError CannotSeeEveryOpener(const std::string& what) {
  return DiskError{ErrorKind::InUse, "busy: cannot tell whether another user's program has " + what +
                                         " open (only root can see every program's files): run it as root"};
}

std::string Named(const Opener& opener) {
  return "pid " + std::to_string(opener.Pid) + (opener.Command.empty() ? "" : ", " + opener.Command);
}

}  // namespace

long LockHolderOf(const struct stat& status) {
  long holder = 0;
  EachLock([&](long pid, const FileIdentity& file) {
    if (!(file == FileIdentity{status.st_dev, status.st_ino}) || pid <= 0 || pid == getpid()) return false;
    holder = pid;
    return true;
  });
  return holder;
}

namespace {

// A write lease is granted only while nobody else has the file open, a loop device included:
// the one question that finds every holder of an image, FUSE daemons among them, in a couple
// of microseconds, so the happy path asks nothing else but the locks. (A kernel that does not
// count readers lets a read-only opener by; such a holder writes nothing back.) The lease is
// kept for the change, so that nobody opens the image meanwhile; an opener then waits for it,
// and the lease-break signal must not end us.
bool TakeLease(int descriptor, int& error) {
  signal(SIGIO, SIG_IGN);
  if (Sys.Lease(descriptor, F_WRLCK) == 0) return true;
  error = errno;
  return false;
}

// Who holds the image, once the lease is refused or cannot be had: a loop device over it, or a
// process that keeps it open. A holder that only opened it for a moment has gone by the time
// the lease is asked for again.
DiskResult NameTheHolder(int descriptor, const struct stat& status, int error) {
  for (const LoopBacking& backing : LoopBackings()) {
    if (backing.FileDevice == status.st_dev && backing.FileInode == status.st_ino)
      return DiskError{ErrorKind::InUse, "busy: the image is the backing file of " + backing.Device};
  }
  for (int look = 1; error == EAGAIN && look < OpenerLooks; ++look) {
    usleep(OpenerLookMilliseconds * 1000);
    if (TakeLease(descriptor, error)) return std::nullopt;
  }
  // Not the file's owner, or a file system without leases: every process is asked instead.
  SameBytes bytes;
  bytes.Files.push_back({FileIdentity{status.st_dev, status.st_ino}, "the image"});
  bool seeing = true;
  const std::optional<Opener> opener = FindLastingOpener(bytes, seeing);
  if (opener) return DiskError{ErrorKind::InUse, "busy: another program has the image open (" + Named(*opener) + ")"};
  if (error == EAGAIN) return DiskError{ErrorKind::InUse, "busy: another program has the image open"};
  if (!seeing) return CannotSeeEveryOpener("the image");
  return std::nullopt;
}

DiskResult CheckImage(int descriptor, const struct stat& status) {
  // Any byte-range lock at all: QEMU, for one, locks bytes of its own choosing, not the serial's.
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (Sys.LockQuery(descriptor, &lock) != 0)
    return FailedStep("busy: cannot ask for the image's locks", ErrorKind::InUse);
  if (lock.l_type != F_UNLCK) {
    const long holder = lock.l_pid > 0 ? lock.l_pid : LockHolderOf(status);
    return DiskError{ErrorKind::InUse, "busy: another program holds a lock on the image" +
                                           (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string())};
  }
  int error = 0;
  if (TakeLease(descriptor, error)) return std::nullopt;
  return NameTheHolder(descriptor, status, error);
}

// A block device's own sysfs folder, the link in /sys/dev/block followed; "" for none.
std::string SysfsFolderOf(dev_t device) {
  char link[64];
  snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
  char* folder = realpath(link, nullptr);
  if (folder == nullptr) return "";
  const std::string path = folder;
  free(folder);
  return path;
}

bool IsPartitionFolder(const std::string& folder) { return access((folder + "/partition").c_str(), F_OK) == 0; }

// The sysfs folder of a block device, and, where it is a whole disk and they are wanted, those
// of its partitions.
std::vector<std::pair<std::string, dev_t>> DeviceAndPartitions(dev_t device, bool withPartitions) {
  std::vector<std::pair<std::string, dev_t>> found;
  const std::string base = SysfsFolderOf(device);
  if (base.empty()) return found;
  found.emplace_back(base, device);
  if (!withPartitions || IsPartitionFolder(base)) return found;
  for (const std::string& name : Entries(base)) {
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

// One mount: the device number the mount table gives, and, for a file system in user space
// (whose number is its own), the block device its source names (else 0).
struct Mount {
  dev_t Number, SourceDevice;
  std::string Point;
};

// The mount table, read once for every device a check asks about.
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

// Where a device is mounted, by its number or by a source that names it; "" where it is not.
std::string MountPointOf(const std::vector<Mount>& mounts, dev_t device) {
  for (const Mount& mount : mounts)
    if (mount.Number == device || mount.SourceDevice == device) return mount.Point;
  return "";
}

// Ours, our partitions, the device or image a loop device of ours maps, and every loop device
// over any of those, with their partitions, until nothing new turns up.
SameBytes SameBytesAs(dev_t device, const std::vector<LoopBacking>& loops) {
  SameBytes bytes;
  // Each with whether it came by another loop device, and whether it is a partition's whole disk:
  // that one holds our bytes, but its other partitions do not.
  struct Pending {
    dev_t Number;
    bool AnotherLoop, WholeDiskAlone;
  };
  std::vector<Pending> pending = {{device, false, false}};
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    const bool anotherLoop = next.AnotherLoop;
    for (const auto& [folder, number] : DeviceAndPartitions(next.Number, !next.WholeDiskAlone)) {
      dev_t wholeDisk = 0;
      if (WholeDiskOf(folder, wholeDisk) && !bytes.HasDevice(wholeDisk))
        pending.push_back({wholeDisk, anotherLoop, true});
      if (bytes.HasDevice(number)) continue;
      bytes.Devices.push_back(ReachingDevice{number, DeviceName(folder), anotherLoop});
      for (const LoopBacking& loop : loops) {
        if (loop.Number != number) continue;
        if (loop.BackingDevice != 0) {
          pending.push_back({loop.BackingDevice, anotherLoop, false});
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
      if (stacked || sameFile) pending.push_back({loop.Number, true, false});
    }
  }
  return bytes;
}

// A mount or a holder of any of them, read from the mount table and sysfs.
DiskResult MountedOrHeld(const SameBytes& bytes) {
  const std::vector<Mount> mounts = Mounts();
  for (const ReachingDevice& device : bytes.Devices) {
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u/holders", major(device.Number), minor(device.Number));
    const std::string point = MountPointOf(mounts, device.Number);
    if (!point.empty()) return DiskError{ErrorKind::InUse, "mounted: " + device.Name + " is mounted on " + point};
    const std::vector<std::string> holders = Entries(link);
    if (!holders.empty()) return DiskError{ErrorKind::InUse, "busy: " + device.Name + " is held by " + holders.front()};
  }
  return std::nullopt;
}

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

DiskError OpenElsewhere(const Opener& opener) {
  return DiskError{ErrorKind::InUse, "busy: " + opener.What + " is open in another program (" + Named(opener) + ")"};
}

// Everything but the processes' descriptors, which are asked last: they cost the most.
DiskResult HeldByTheKernel(const SameBytes& bytes) {
  if (DiskResult held = MountedOrHeld(bytes)) return held;
  // Another loop device over the same bytes sees none of our users, nor we its: it is refused
  // whether or not anyone uses it now.
  for (const ReachingDevice& device : bytes.Devices)
    if (device.AnotherLoop) return DiskError{ErrorKind::InUse, "busy: " + device.Name + " reaches the same bytes"};
  return LockedImage(bytes);
}

DiskResult CheckReaching(const SameBytes& bytes) {
  if (DiskResult held = HeldByTheKernel(bytes)) return held;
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
  std::vector<LoopBacking> Loops;
  SameBytes Bytes;
  OpenWatch Opens;
};

HolderWatch::HolderWatch() = default;
HolderWatch::~HolderWatch() = default;

namespace {

// The drive's own path (which may be a node outside /dev), the nodes in /dev of every device
// that reaches the bytes, and the images behind them, where a new loop device or a file system
// in user space would open them.
DiskResult WatchEveryName(HolderWatch::Reach& reach) {
  std::vector<std::string> names = {reach.Path};
  for (const ReachingDevice& device : reach.Bytes.Devices) names.push_back(device.Name);
  for (const auto& [file, name] : reach.Bytes.Files) names.push_back(name);
  for (const std::string& name : names)
    if (!reach.Opens.Add(name))
      return DiskError{ErrorKind::InUse, "busy: cannot watch " + name + " for other programs opening it", errno};
  return std::nullopt;
}

// Programs open devices for a moment (udev's probe, blkid); one that keeps them open, or came
// with a mount, a lock or a loop device of its own, is a holder. A look is settled once no open
// came while it was made; whoever keeps opening them through every look leaves the question
// open. Between the writes of a change one look is all there is: the copies disagree meanwhile.
constexpr int MostLooksAgain = 10;

DiskResult LookAgain(HolderWatch::Reach& reach, int mostLooks, const std::string& unsettled) {
  for (int look = 0;; ++look) {
    if (!reach.Opens.Opened()) return std::nullopt;
    if (look == mostLooks) return DiskError{ErrorKind::InUse, "busy: " + reach.Bytes.Devices.front().Name + unsettled};
    reach.Loops = LoopBackings(reach.Loops);
    reach.Bytes = SameBytesAs(reach.Device, reach.Loops);
    if (DiskResult failed = WatchEveryName(reach)) return failed;
    if (DiskResult busy = CheckReaching(reach.Bytes)) return busy;
  }
}

const char KeptBusy[] = " keeps being opened by other programs: try again once they are done";

// The device is ours exclusively already, so no kernel mount and no device-mapper or md holder
// can come in; the rest is watched from before the processes are asked until the last write.
DiskResult CheckDevice(const struct stat& status, const std::string& path, HolderWatch& watch) {
  auto reach = std::make_unique<HolderWatch::Reach>();
  reach->Device = status.st_rdev;
  reach->Path = path;
  reach->Loops = LoopBackings();
  reach->Bytes = SameBytesAs(status.st_rdev, reach->Loops);
  if (DiskResult failed = WatchEveryName(*reach)) return failed;
  if (DiskResult busy = CheckReaching(reach->Bytes)) return busy;
  if (DiskResult busy = LookAgain(*reach, MostLooksAgain, KeptBusy)) return busy;
  watch.Watched = std::move(reach);
  return std::nullopt;
}

}  // namespace

std::string WholeDiskNodeOf(dev_t partition) {
  const std::string path = SysfsFolderOf(partition);
  dev_t wholeDisk = 0;
  if (path.empty() || !WholeDiskOf(path, wholeDisk)) return "";
  return DeviceName(path.substr(0, path.rfind('/')));
}

DiskResult CheckNotInUse(int descriptor, const struct stat& status, const std::string& path, HolderWatch& watch) {
  return S_ISBLK(status.st_mode) ? CheckDevice(status, path, watch) : CheckImage(descriptor, status);
}

DiskError ExclusiveHolderOf(const struct stat& status) {
  const SameBytes bytes = SameBytesAs(status.st_rdev, LoopBackings());
  if (DiskResult held = HeldByTheKernel(bytes)) return *held;
  bool seeing = true;
  if (const std::optional<Opener> opener = FindLastingOpener(bytes, seeing)) return OpenElsewhere(*opener);
  return DiskError{ErrorKind::InUse, "busy: the device is mounted or held", EBUSY};
}

DiskResult HolderWatch::BeforeFirstWrite() {
  if (!Watched) return std::nullopt;
  if (DiskResult held = HeldByTheKernel(Watched->Bytes)) return held;
  return LookAgain(*Watched, MostLooksAgain, KeptBusy);
}

DiskResult HolderWatch::BeforeWrite() {
  if (!Watched) return std::nullopt;
  return LookAgain(*Watched, 1, " was opened by other programs again and again while the change was written");
}

void HolderWatch::End() { Watched.reset(); }
