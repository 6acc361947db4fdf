// SPDX-License-Identifier: MIT
// The opens of a few device nodes and files by anyone else: a program that opens the device
// while a change is checked or written would escape a look at the processes made before it
// came. fanotify names the process of each open, so our own (a look at an image's locks, a loop
// device asked what it maps) are told apart; where only root may have it, inotify tells every
// open, ours included, and each of ours costs a look again.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/disk/disk.h"
#include "platform/linux/system_calls.h"

OpenWatch::~OpenWatch() { Close(); }

bool OpenWatch::Add(const std::string& path) {
  for (const std::string& watched : Paths)
    if (watched == path) return true;
  if (Queue < 0) {
    Queue = Sys.OpenerQueue();
    NamesOpeners = Queue >= 0;
    if (Queue < 0 && !OnlyNamingOpeners) Queue = Sys.WatchQueue();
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
  Sys.Close(Queue);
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
  const pid_t self = getpid();
  for (ssize_t got; (got = Sys.Read(Queue, buffer, sizeof buffer)) > 0;) {
    if (!NamesOpeners) {
      opened = true;
      continue;
    }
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

namespace {

// Giving back a queue that watched any name makes the kernel wait for a grace period of its own
// (15 ms and more on an idle machine), at the close or at the exit that closes it: the run would
// wait that long after its last write. A grandchild that holds nothing but the queue gives it
// back instead, once we have let go of ours; the child between us closes everything else first
// (the device's exclusive claim above all) and ends at once, so no zombie is left.
void KeepOnly(int first, int second) {
  const int low = first < second ? first : second, high = first < second ? second : first;
  if (low > 0) close_range(0, static_cast<unsigned>(low) - 1, 0);
  if (high > low + 1) close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0);
  close_range(static_cast<unsigned>(high) + 1, ~0U, 0);
}

void GiveBack(int queue) {
  int released[2];
  if (pipe2(released, O_CLOEXEC) != 0) {
    Sys.Close(queue);
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    KeepOnly(queue, released[0]);
    if (fork() == 0) {
      // None of the run's signal handling: a signal to the run's process group ends it at once.
      sigset_t none;
      sigemptyset(&none);
      for (int number = 1; number < NSIG; ++number) signal(number, SIG_DFL);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      char byte;
      while (read(released[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    _exit(0);
  }
  close(released[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  Sys.Close(queue);
  close(released[1]);
}

}  // namespace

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
