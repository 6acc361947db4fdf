// SPDX-License-Identifier: MIT
// The opens of a few device nodes and files by anyone else: a program that opens the device
// while a change is checked or written would escape a look at the processes made before it
// came. fanotify names the process of each open, so our own (a look at an image's locks, a loop
// device asked what it maps) are told apart; where only root may have it, inotify tells every
// open, ours included, and each of ours costs a look again.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/linux/disk/descriptor_passing.h"
#include "platform/linux/disk/disk.h"
#include "platform/linux/system_calls.h"

namespace {

// Giving back a queue that watched any name makes the kernel wait for a grace period of its own
// (15 ms and more on an idle machine), at the close or at the exit that closes it: the run would
// wait that long after its last write. A child that holds nothing but a socket takes each such
// queue over and gives it back instead. It is begun with the look begun at the show, by the
// conversation's thread while that look goes on, or else with the first queue, and ends once the
// run has ended and its end of the socket is gone.
int KeeperSocket = -1;
std::atomic<pid_t> Keeper{-1};
bool KeeperGreeted = false;
// The first thread to ask makes the keeper; a thread that needs its socket waits for the making.
std::atomic<bool> KeeperClaimed{false};
std::mutex KeeperMade;

// Every descriptor but the socket: at once where the kernel has the call and lets us make it,
// else one by one (a kernel before 5.9, a container's filter older than the call), since a copy
// kept of the terminal, the device or the run's end of the socket would outlive the run.
void CloseAllBut(int socket) {
  const bool below = socket == 0 || close_range(0, static_cast<unsigned>(socket) - 1, 0) == 0;
  if (below && close_range(static_cast<unsigned>(socket) + 1, ~0U, 0) == 0) return;
  struct rlimit limit;
  const long most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(limit.rlim_cur)
                        : 1L << 20;
  for (long descriptor = 0; descriptor < most; ++descriptor)
    if (descriptor != socket) close(static_cast<int>(descriptor));
}

[[noreturn]] void KeepQueues(int socket) {
  CloseAllBut(socket);
  // Nothing of ours is held any more: a look at the processes may find this one.
  char byte = 'x';
  if (send(socket, &byte, 1, MSG_NOSIGNAL) != 1) _exit(0);
  // None of the run's signal handling: a signal to the run's process group ends it at once.
  sigset_t none;
  sigemptyset(&none);
  for (int number = 1; number < NSIG; ++number) signal(number, SIG_DFL);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Until the run's end goes.
  for (;;) {
    const int queue = ReceiveDescriptor(socket);
    if (queue >= 0) {
      close(queue);
    } else if (errno != EINTR && errno != ENOMSG) {
      _exit(0);
    }
  }
}

// The keeper is not waited for as it starts: a look at the processes passes it by, since what it
// holds is ours, and the first queue given to it waits until it has let go of the rest.
bool KeeperReady() {
  const std::lock_guard<std::mutex> made(KeeperMade);
  if (KeeperSocket < 0) return false;
  if (KeeperGreeted) return true;
  char byte;
  ssize_t got;
  while ((got = recv(KeeperSocket, &byte, 1, 0)) < 0 && errno == EINTR) {
  }
  if (got != 1) {
    close(KeeperSocket);
    KeeperSocket = -1;
    return false;
  }
  KeeperGreeted = true;
  return true;
}

void GiveBack(int queue) {
  if (KeeperReady() && !SendDescriptor(KeeperSocket, queue)) {
    const std::lock_guard<std::mutex> made(KeeperMade);
    close(KeeperSocket);
    KeeperSocket = -1;
  }
  Sys.Close(queue);
}

}  // namespace

void StartWatchKeeper() {
  if (KeeperClaimed.exchange(true)) return;
  const std::lock_guard<std::mutex> making(KeeperMade);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  // The child takes none of the run's signals before it has put their handling back: a handler
  // of ours would put the terminal back under the conversation.
  sigset_t every, before;
  sigfillset(&every);
  pthread_sigmask(SIG_SETMASK, &every, &before);
  const pid_t child = fork();
  if (child == 0) KeepQueues(ends[1]);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  close(ends[1]);
  if (child < 0) {
    close(ends[0]);
    return;
  }
  Keeper = child;
  KeeperSocket = ends[0];
}

pid_t KeeperProcess() { return Keeper; }

void WaitForWatchKeeper() { KeeperReady(); }

OpenWatch::~OpenWatch() { Close(); }

bool OpenWatch::Add(const std::string& path) {
  for (const std::string& watched : Paths)
    if (watched == path) return true;
  if (Queue < 0) {
    Queue = Sys.OpenerQueue();
    NamesOpeners = Queue >= 0;
    if (Queue < 0 && !OnlyNamingOpeners) Queue = Sys.WatchQueue();
    if (Queue >= 0) StartWatchKeeper();
  }
  if (Queue < 0) return false;
  int added = NamesOpeners ? Sys.MarkOpeners(Queue, path.c_str()) : Sys.WatchOpens(Queue, path.c_str());
  // A file system without an id of its own (FUSE's) takes no fanotify mark: every name goes over
  // to inotify, which tells no opener.
  if (added < 0 && errno != ENOENT && NamesOpeners && !OnlyNamingOpeners && WatchEveryOpen())
    added = Sys.WatchOpens(Queue, path.c_str());
  if (added < 0) return errno == ENOENT;  // nothing there to open
  Paths.push_back(path);
  return true;
}

// The names watched so far are watched by inotify before the fanotify queue goes, and an open
// that queue saw is kept for the next ask: no open falls between the two.
bool OpenWatch::WatchEveryOpen() {
  const int queue = Sys.WatchQueue();
  if (queue < 0) return false;
  for (const std::string& watched : Paths) {
    if (Sys.WatchOpens(queue, watched.c_str()) < 0 && errno != ENOENT) {
      const int error = errno;
      Sys.Close(queue);
      errno = error;
      return false;
    }
  }
  OpenedBefore = Opened();
  GiveBack(Queue);
  Queue = queue;
  NamesOpeners = false;
  return true;
}

bool OpenWatch::Opened() {
  if (Queue < 0) return false;
  bool opened = OpenedBefore;
  OpenedBefore = false;
  // Each event is whole in a read; one that overflowed the queue counts as an open too.
  char buffer[4096];
  pid_t self = 0;  // asked only of a queue that holds opens: most asks find it empty
  for (ssize_t got; (got = Sys.Read(Queue, buffer, sizeof buffer)) > 0;) {
    if (!NamesOpeners) {
      opened = true;
      continue;
    }
    if (self == 0) self = getpid();
    // An event's length counts its file handle, so the next one may begin off the alignment of
    // the header: each header is copied out before it is read.
    struct fanotify_event_metadata event;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof event) <= got; at += event.event_len) {
      memcpy(&event, buffer + at, sizeof event);
      if (event.event_len < sizeof event) return true;
      if ((event.mask & FAN_Q_OVERFLOW) != 0 || event.pid != self) opened = true;
    }
  }
  return opened;
}

void OpenWatch::Close() {
  if (Queue >= 0 && !Paths.empty()) {
    GiveBack(Queue);
  } else if (Queue >= 0) {
    Sys.Close(Queue);
  }
  Queue = -1;
  OpenedBefore = false;
  Paths.clear();
}
