// SPDX-License-Identifier: MIT
// The opens of a few device nodes and files, by anyone, told by inotify: a program that opens
// the device while a change is checked or written would escape a look at the processes made
// before it came.
#include <errno.h>
#include <sys/inotify.h>

#include "platform/linux/disk/disk.h"
#include "platform/linux/system_calls.h"

OpenWatch::~OpenWatch() { Close(); }

bool OpenWatch::Add(const std::string& path) {
  for (const std::string& watched : Paths)
    if (watched == path) return true;
  if (Queue < 0) Queue = Sys.WatchQueue();
  if (Queue < 0) return false;
  if (Sys.WatchOpens(Queue, path.c_str()) < 0) return errno == ENOENT;  // nothing there to open
  Paths.push_back(path);
  return true;
}

bool OpenWatch::Opened() {
  if (Queue < 0) return false;
  bool opened = false;
  // Each event is whole in a read; one that overflowed the queue counts as an open too.
  alignas(struct inotify_event) char buffer[4096];
  for (ssize_t got; (got = Sys.Read(Queue, buffer, sizeof buffer)) > 0;) opened = true;
  return opened;
}

void OpenWatch::Close() {
  if (Queue >= 0) Sys.Close(Queue);
  Queue = -1;
  Paths.clear();
}
