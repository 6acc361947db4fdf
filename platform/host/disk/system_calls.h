// The Linux back end's system calls, reached through one table so tests can make any of them fail.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct SystemCalls {
  int (*Open)(const char* path, int flags);
  int (*Close)(int descriptor);
  ssize_t (*ReadAt)(int descriptor, void* buffer, size_t count, off_t offset);
  ssize_t (*WriteAt)(int descriptor, const void* buffer, size_t count, off_t offset);
  int (*Flush)(int descriptor);
  int (*Lock)(int descriptor, int operation);
  int (*Status)(int descriptor, struct stat* status);
  int (*SectorSize)(int descriptor, int* bytes);
  ssize_t (*Read)(int descriptor, void* buffer, size_t count);
  ssize_t (*Write)(int descriptor, const void* buffer, size_t count);
};

// The real calls.
extern const SystemCalls RealSystemCalls;
// The table every call of the back end goes through; tests swap entries in it.
extern SystemCalls Sys;
