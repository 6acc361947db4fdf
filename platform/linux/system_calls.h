// SPDX-License-Identifier: MIT
// The Linux back end's system calls, reached through one table so that tests can make any of
// them fail.
//
// The rule of this seam: every call the back end makes on an image, a block device or the
// terminal, and every write of the reason line or the plain screen to standard error or output,
// goes through Sys, never straight to the C library, so a test that swaps an entry sees every
// such call. A file read only for what it says about them is no call on them: the terminal's
// terminfo entry, found by the environment (TERM, TERMINFO), and the kernel's files in /proc and
// /sys, under a root a test moves (disk/kernel_files.h); a test gives those a tree of its own.
// Entries return what the system call returns, with errno set on failure; posix_fadvise's
// error-number convention is turned into that one as well.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

struct loop_info64;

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
  // F_OFD_GETLK: the first lock of another open file (OFD or POSIX) that would conflict.
  int (*LockQuery)(int descriptor, struct flock* lock);
  // BLKGETSIZE64: a block device's size in bytes.
  int (*DeviceBytes)(int descriptor, uint64_t* bytes);
  // posix_fadvise(DONTNEED): drop the cached pages of a range, so the next read asks the device.
  int (*DropCache)(int descriptor, off_t offset, off_t length);
  // F_SETLEASE: take (F_WRLCK) or give back (F_UNLCK) a lease; a write lease is refused with
  // EAGAIN while anyone else has the file open.
  int (*Lease)(int descriptor, int type);
  // inotify_init1: a queue of file events, read through Read without blocking.
  int (*WatchQueue)();
  // inotify_add_watch(IN_OPEN): every open of the node or file at the path, by anyone, from now on.
  int (*WatchOpens)(int queue, const char* path);
  // fanotify_init: a queue of file events that says which process caused each, read through
  // Read without blocking (only root may have one).
  int (*OpenerQueue)();
  // fanotify_mark(FAN_OPEN): every open of the node or file at the path, with the opener's pid.
  int (*MarkOpeners)(int queue, const char* path);
  // LOOP_GET_STATUS64: what a loop device maps, by device and inode.
  int (*LoopStatus)(int descriptor, struct loop_info64* info);
  // ioctl TCGETS, TCSETS or TCSETSW: the terminal's mode asked, set now, or set once the output
  // under way has gone out, in the kernel's struct termios (asm/termbits.h).
  int (*TerminalMode)(int descriptor, unsigned long request, void* mode);
  // ioctl TCFLSH(TCIFLUSH): drop what the terminal has received and nobody has read.
  int (*DropTypedInput)(int descriptor);
  // ppoll: wait until a descriptor can be read or written, no longer than the limit (none: no
  // limit), with the signal mask given (none: the mask as it is) while it waits.
  int (*Wait)(struct pollfd* descriptors, nfds_t count, const struct timespec* limit, const sigset_t* mask);
};

// The real calls.
extern const SystemCalls RealSystemCalls;
// The table every call of the back end goes through; tests swap entries in it.
extern SystemCalls Sys;
