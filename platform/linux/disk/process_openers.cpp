// SPDX-License-Identifier: MIT
// Another process that has the device or image open, found as fuser finds it: every descriptor
// of every process, by what it reaches (the kernel has no call that says who has a block device
// open without O_EXCL). It costs a stat per descriptor on the machine, so only block devices,
// which need root anyway and whose flushes take far longer, and images whose holder must be
// named, are asked.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/linux/disk/disk.h"
#include "platform/linux/disk/holder_parts.h"
#include "platform/linux/disk/kernel_files.h"

std::string CommandOf(long pid) { return FirstLine("/proc/" + std::to_string(pid) + "/comm"); }

bool EveryProcessVisible() { return geteuid() == 0 || !ProcessesHidden(); }

namespace {

// The parent of a process, as its status says; 0 where it cannot be read. The keeper is passed
// by only while it is our child: were it gone and its pid taken, the new process's parent is
// another.
long ParentOf(const std::string& pid) {
  const std::string status = FirstLine("/proc/" + pid + "/stat");
  const size_t command = status.rfind(')');
  if (command == std::string::npos || command + 4 >= status.size()) return 0;
  return atol(status.c_str() + status.find(' ', command + 2) + 1);
}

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
  const int folder = open(KernelPath("/proc/" + name + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

}  // namespace

// Each thread takes the next process in /proc's order as it is done with one: a process with
// hundreds of descriptors (the machine's first, often) keeps one thread while the others share
// the rest. Of the openers found, the one listed first is named, as a look one process after
// another would name it, and no thread looks past it.
std::optional<Opener> FindOpener(const SameBytes& bytes, bool visible, bool& seeing) {
  const std::string self = std::to_string(getpid());
  const std::string keeper = std::to_string(KeeperProcess());
  std::vector<std::string> processes;
  for (std::string& name : Entries("/proc"))
    if (name.find_first_not_of("0123456789") == std::string::npos && name != self &&
        !(name == keeper && ParentOf(name) == getpid()))
      processes.push_back(std::move(name));
  const unsigned threads = ScanThreads(processes.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> firstFound{processes.size()};
  std::atomic<bool> unseen{false};
  std::mutex foundLock;
  std::optional<Opener> found;
  OnThreads(threads, [&](unsigned) {
    for (size_t index = next++; index < processes.size() && index < firstFound.load() && !OpenerScanStopped.load();
         index = next++) {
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
  seeing = visible && !unseen && !OpenerScanStopped.load();
  return found;
}

std::optional<Opener> FindLastingOpener(const SameBytes& bytes, bool& seeing) {
  const bool visible = EveryProcessVisible();
  std::optional<Opener> opener = FindOpener(bytes, visible, seeing);
  for (int look = 1; opener && look < OpenerLooks && !OpenerScanStopped.load(); ++look) {
    usleep(OpenerLookMilliseconds * 1000);
    opener = FindOpener(bytes, visible, seeing);
  }
  return opener;
}

std::string Named(const Opener& opener) {
  return "pid " + std::to_string(opener.Pid) + (opener.Command.empty() ? "" : ", " + opener.Command);
}

DiskError OpenElsewhere(const Opener& opener) {
  return DiskError{ErrorKind::InUse, "busy: " + opener.What + " is open in another program (" + Named(opener) + ")"};
}

DiskError CannotSeeEveryOpener(const std::string& what) {
  return DiskError{ErrorKind::InUse, "busy: cannot tell whether another user's program has " + what +
                                         " open (only root can see every program's files): run it as root"};
}
