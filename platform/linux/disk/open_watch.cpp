// SPDX-License-Identifier: MIT
// The opens of a few device nodes and files by anyone else: a program that opens the device
// while a change is checked or written would escape a look at the processes made before it
// came. fanotify names the process of each open, so our own (a look at an image's locks, a loop
// device asked what it maps) are told apart; where only root may have it, inotify tells every
// open, ours included, and each of ours costs a look again.
#include <errno.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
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

void OpenWatch::Close() {
  if (Queue >= 0) Sys.Close(Queue);
  Queue = -1;
  OpenedBefore = false;
  Paths.clear();
}
