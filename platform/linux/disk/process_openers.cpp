// SPDX-License-Identifier: MIT
// Another process that has the device or image open, found as fuser finds it: every descriptor
// of every process, by what it reaches (the kernel has no call that says who has a block device
// open without O_EXCL). It costs a stat per descriptor on the machine, so only block devices,
// which need root anyway and whose flushes take far longer, and images whose holder must be
// named, are asked.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/linux/disk/disk.h"
#include "platform/linux/disk/holder_parts.h"
#include "platform/linux/disk/kernel_files.h"

std::string CommandOf(long pid) { return FirstLine("/proc/" + std::to_string(pid) + "/comm"); }

bool EveryProcessVisible() { return geteuid() == 0 || !ProcessesHidden(); }

namespace {

// Whether the kernel gives the number of a process's open descriptors as the size of its fd
// folder (since Linux 6.2; before, every size is 0): then the machine's kernel threads, most of
// its processes on an idle machine and with none, are passed by without a listing. Asked of our
// own, which are never none.
bool DescriptorsCounted() {
  static const bool counted = [] {
    struct stat own;
    return stat("/proc/self/fd", &own) == 0 && own.st_size > 0;
  }();
  return counted;
}

// A process's state and parent, as its stat says (after its command, which may hold anything);
// false where it cannot be read.
bool ReadStat(const std::string& pid, char& state, long& parent) {
  const std::string status = FirstLine("/proc/" + pid + "/stat");
  const size_t command = status.rfind(')');
  if (command == std::string::npos || command + 2 >= status.size()) return false;
  state = status[command + 2];
  parent = command + 4 < status.size() ? atol(status.c_str() + command + 4) : 0;
  return true;
}

// The parent of a process; 0 where it cannot be read. The keeper is passed by only while it is
// our child: were it gone and its pid taken, the new process's parent is another.
long ParentOf(const std::string& pid) {
  char state;
  long parent;
  return ReadStat(pid, state, parent) ? parent : 0;
}

// Whether the process has ended since it was listed (gone, or a zombie waiting for its parent):
// its files are closed, so not being able to look at them says nothing.
bool Ended(const std::string& pid) {
  char state;
  long parent;
  return !ReadStat(pid, state, parent) || state == 'Z' || state == 'X';
}

// Whether we may follow the descriptors of every process of our user namespace: root with
// CAP_SYS_PTRACE. Then a process whose descriptors the kernel refuses is of another namespace's,
// out of sight to anyone here; otherwise it may be any other user's (root's in a container, or
// in a service, that leaves the capability out).
bool FollowsEveryUsersDescriptors() {
  static const bool may = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_SYS_PTRACE / 32].effective & (1U << (CAP_SYS_PTRACE % 32))) != 0;
  }();
  return may;
}

// A process with more descriptors than this has them shared out among the threads, listing
// and all: one that holds tens of thousands (a database, a browser) would keep one thread alone
// on it long after the rest were done. Fewer are not: threads at one process wait for each other
// at every descriptor, and with a thousand processes of a hundred each, shares of 64 made the
// look a fifth slower.
constexpr unsigned SharedDescriptors = 1024;
constexpr unsigned EveryNumber = ~0U;

// Some of one process's descriptors, those numbered from First up to End, for whichever thread
// takes them.
struct Descriptors {
  size_t Process = 0;  // its place in /proc's order
  std::string Name;    // its pid, as /proc names it
  unsigned First = 0;
  unsigned End = EveryNumber;
  std::string Task;  // one of its threads, whose folder is read instead of the process's
};

// What the threads of one look share.
struct Scan {
  const SameBytes& Bytes;
  // The kernel's fd folders list a descriptor at the place of its number, two on (after . and
  // ..), so a thread may begin at any number; a folder of any other file system is read whole.
  bool Placed = false;
  // The processes in /proc's order, taken while the listing goes on: it costs as much as the
  // look at the processes it lists.
  std::mutex ListLock;  // over Processes, Listed and Next
  std::condition_variable MoreListed;
  std::vector<std::string> Processes;
  bool Listed = false;
  size_t Next = 0;
  std::atomic<size_t> FirstFound{SIZE_MAX};
  std::atomic<bool> Unseen{false};
  std::mutex Lock;  // over Shares and Found
  std::vector<Descriptors> Shares;
  std::optional<Opener> Found;

  explicit Scan(const SameBytes& bytes) : Bytes(bytes) {}
  bool Wanted(size_t process) const { return process < FirstFound.load() && !OpenerScanStopped.load(); }
};

// What the descriptor reaches, if it is one of the bytes'.
const std::string* Reached(const SameBytes& bytes, const struct statx& status) {
  const bool block = S_ISBLK(status.stx_mode);
  const dev_t number = makedev(status.stx_rdev_major, status.stx_rdev_minor);
  const FileIdentity identity{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino};
  for (const ReachingDevice& device : bytes.Devices)
    if (block && number == device.Number) return &device.Name;
  for (const auto& [file, what] : bytes.Files)
    if (!block && file == identity) return &what;
  return nullptr;
}

// Each descriptor asked only its device and inode; an opener found is kept if no process listed
// before it has one. Not seeing them where the process still runs (another user's, to anyone but
// root) leaves the answer open. How many were listed.
size_t LookAt(Scan& scan, const Descriptors& descriptors) {
  const std::string& name = descriptors.Name;
  const std::string path =
      descriptors.Task.empty() ? "/proc/" + name + "/fd" : "/proc/" + name + "/task/" + descriptors.Task + "/fd";
  const int folder = open(KernelPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    if (errno != ENOENT && !Ended(name)) scan.Unseen = true;  // gone, or not ours to look at
    return 0;
  }
  size_t listed = 0;
  if (scan.Placed && descriptors.First > 0) lseek(folder, static_cast<off_t>(descriptors.First) + 2, SEEK_SET);
  const std::string* what = nullptr;
  bool past = false;
  // The kernel lists as many as the buffer takes, each at a cost: a share asks for no more than
  // the numbers it has left (an entry of a number below 10,000 takes 24 bytes, and at least one
  // whole entry is asked for).
  alignas(8) char buffer[4096];
  unsigned long next = descriptors.First;
  const auto asked = [&] {
    return descriptors.End - next < sizeof buffer / 32 ? (descriptors.End - next) * 24 + 8 : sizeof buffer;
  };
  for (long got; !what && !past && (got = syscall(SYS_getdents64, folder, buffer, asked())) > 0;) {
    for (long at = 0; !what && !past && at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_name[0] == '.') continue;
      const unsigned long number = strtoul(entry->d_name, nullptr, 10);
      if (number < descriptors.First) continue;
      next = number + 1;
      ++listed;
      // Past the share, or an opener found in a process listed before this one.
      past = number >= descriptors.End || !scan.Wanted(descriptors.Process);
      if (past) break;
      // What the kernel knows already: a file system in user space is otherwise asked again, and
      // one whose daemon has stopped answering would hold the look for ever. Which device or
      // inode a file is never changes.
      struct statx status;
      if (statx(folder, entry->d_name, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &status) != 0) {
        // The kernel lets us follow all of a process's descriptors or none (a process of another
        // user namespace's, even to root): one refused says it for the rest. The file reached
        // may refuse its stat too (another user's FUSE mount, even to root), and says nothing of
        // the rest: the link, which the kernel lets us read as it lets us follow it, tells which.
        char target;
        past = (errno == EACCES || errno == EPERM) && readlinkat(folder, entry->d_name, &target, 1) < 0 &&
               (errno == EACCES || errno == EPERM);
        if (past && !FollowsEveryUsersDescriptors()) scan.Unseen = true;
        continue;
      }
      what = Reached(scan.Bytes, status);
    }
  }
  close(folder);
  if (what == nullptr) return listed;
  const std::lock_guard<std::mutex> hold(scan.Lock);
  if (descriptors.Process < scan.FirstFound.load()) {
    const long pid = atol(name.c_str());
    scan.FirstFound = descriptors.Process;
    scan.Found = Opener{pid, CommandOf(pid), *what};
  }
  return listed;
}

// A process whose first thread has ended while others go on is a zombie whose own folder lists
// nothing, though the others still hold every descriptor: they are read through its threads.
// Its task folder counts them among its links (two more than the threads): one of a single
// thread, a kernel thread's, has three.
void LookAtThreads(Scan& scan, const Descriptors& process) {
  struct stat tasks;
  const std::string folder = "/proc/" + process.Name + "/task";
  if (stat(KernelPath(folder).c_str(), &tasks) == 0 && tasks.st_nlink <= 3) return;
  for (const std::string& task : Entries(folder)) {
    if (task == process.Name || !scan.Wanted(process.Process)) continue;
    Descriptors thread = process;
    thread.Task = task;
    LookAt(scan, thread);
  }
}

// A process with none open is passed by at the cost of two stats (the machine's kernel threads,
// most of its processes on an idle machine); one with many has the numbers beyond the first
// share given out.
void LookAtProcess(Scan& scan, Descriptors& process) {
  struct stat folder;
  const bool counted = DescriptorsCounted() && stat(KernelPath("/proc/" + process.Name + "/fd").c_str(), &folder) == 0;
  if (counted && folder.st_size == 0) return LookAtThreads(scan, process);
  if (counted && scan.Placed && folder.st_size > SharedDescriptors) {
    // Numbers are given out lowest first, so most lie below the count; the last share takes
    // whatever lies beyond.
    const unsigned count = static_cast<unsigned>(std::min<off_t>(folder.st_size, EveryNumber / 2));
    const std::lock_guard<std::mutex> hold(scan.Lock);
    for (unsigned first = SharedDescriptors; first < count; first += SharedDescriptors)
      scan.Shares.push_back(Descriptors{process.Process, process.Name, first,
                                        first + SharedDescriptors < count ? first + SharedDescriptors : EveryNumber,
                                        process.Task});
    process.End = SharedDescriptors;
  }
  if (LookAt(scan, process) == 0 && !counted) LookAtThreads(scan, process);
}

// Every process /proc lists but ourselves and the keeper of our watch, given to the threads a
// few dozen at a time as they come.
void ListProcesses(Scan& scan) {
  const std::string self = std::to_string(getpid());
  const std::string keeper = std::to_string(KeeperProcess());
  const int directory = open(KernelPath("/proc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  alignas(8) char buffer[1024];
  for (long got; directory >= 0 && !OpenerScanStopped.load() &&
                 (got = syscall(SYS_getdents64, directory, buffer, sizeof buffer)) > 0;) {
    std::vector<std::string> names;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string name = entry->d_name;
      if (name.find_first_not_of("0123456789") == std::string::npos && name != self &&
          !(name == keeper && ParentOf(name) == getpid()))
        names.push_back(name);
    }
    if (names.empty()) continue;
    {
      const std::lock_guard<std::mutex> hold(scan.ListLock);
      for (std::string& name : names) scan.Processes.push_back(std::move(name));
    }
    scan.MoreListed.notify_all();
  }
  if (directory >= 0) close(directory);
  {
    const std::lock_guard<std::mutex> hold(scan.ListLock);
    scan.Listed = true;
  }
  scan.MoreListed.notify_all();
}

// The next process listed, waiting for the listing while it goes on; false once every one is
// taken.
bool TakeProcess(Scan& scan, Descriptors& process) {
  std::unique_lock<std::mutex> hold(scan.ListLock);
  scan.MoreListed.wait(hold, [&] { return scan.Next < scan.Processes.size() || scan.Listed; });
  if (scan.Next >= scan.Processes.size()) return false;
  process = Descriptors{scan.Next, scan.Processes[scan.Next], 0, EveryNumber, ""};
  ++scan.Next;
  return true;
}

// How many processes a look will find, near enough to choose its threads before it lists them:
// the tasks the kernel counts (threads too, so never fewer).
size_t ProcessesAbout() {
  const std::string load = FirstLine("/proc/loadavg");
  const size_t slash = load.find('/');
  return slash == std::string::npos ? 0 : strtoul(load.c_str() + slash + 1, nullptr, 10);
}

bool TakeShare(Scan& scan, Descriptors& share) {
  const std::lock_guard<std::mutex> hold(scan.Lock);
  if (scan.Shares.empty()) return false;
  share = scan.Shares.back();
  scan.Shares.pop_back();
  return true;
}

}  // namespace

// Each thread takes a share of a big process's descriptors where one waits, else the next
// process in /proc's order, the first thread listing them first. Of the openers found, the one
// listed first is named, as a look one process after another would name it, and no thread looks
// past it.
std::optional<Opener> FindOpener(const SameBytes& bytes, bool visible, bool& seeing) {
  Scan scan(bytes);
  struct statfs kind;
  scan.Placed = statfs(KernelPath("/proc").c_str(), &kind) == 0 && kind.f_type == PROC_SUPER_MAGIC;
  OnThreads(ScanThreads(ProcessesAbout()), [&](unsigned thread) {
    if (thread == 0) ListProcesses(scan);
    for (;;) {
      Descriptors share;
      if (TakeShare(scan, share)) {
        LookAt(scan, share);
        continue;
      }
      Descriptors process;
      if (!TakeProcess(scan, process) || !scan.Wanted(process.Process)) return;
      LookAtProcess(scan, process);
    }
  });
  seeing = visible && !scan.Unseen && !OpenerScanStopped.load();
  return scan.Found;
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
  if (geteuid() == 0)
    return DiskError{ErrorKind::InUse, "busy: cannot tell whether another user's program has " + what +
                                           " open (following their files needs CAP_SYS_PTRACE): run it with it"};
  return DiskError{ErrorKind::InUse, "busy: cannot tell whether another user's program has " + what +
                                         " open (only root can see every program's files): run it as root"};
}
