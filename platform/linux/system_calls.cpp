// SPDX-License-Identifier: MIT
// The real system calls behind the back end's table.
#include "platform/linux/system_calls.h"

#include <errno.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

int OpenPath(const char* path, int flags) { return open(path, flags | O_CLOEXEC); }
int BlockSectorSize(int descriptor, int* bytes) { return ioctl(descriptor, BLKSSZGET, bytes); }
int BlockDeviceBytes(int descriptor, uint64_t* bytes) { return ioctl(descriptor, BLKGETSIZE64, bytes); }
// The serial is rewritten in place and the size never changes, so flushing the data is enough:
// the file's times need no journal commit of their own before the change counts as done.
int FlushData(int descriptor) { return fdatasync(descriptor); }
int QueryLock(int descriptor, struct flock* lock) { return fcntl(descriptor, F_OFD_GETLK, lock); }
int SetLease(int descriptor, int type) { return fcntl(descriptor, F_SETLEASE, type); }
int NewWatchQueue() { return inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }
int WatchForOpens(int queue, const char* path) { return inotify_add_watch(queue, path, IN_OPEN); }
// Only what identifies the file is reported, so the kernel opens nothing of ours, the device
// least of all, for an event.
int NewOpenerQueue() {
  return fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
}
int MarkForOpeners(int queue, const char* path) { return fanotify_mark(queue, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, path); }
int LoopDeviceStatus(int descriptor, struct loop_info64* info) { return ioctl(descriptor, LOOP_GET_STATUS64, info); }
int ControlTerminalMode(int descriptor, unsigned long request, void* mode) { return ioctl(descriptor, request, mode); }
int DropUnreadInput(int descriptor) { return ioctl(descriptor, TCFLSH, TCIFLUSH); }
int DropCachedRange(int descriptor, off_t offset, off_t length) {
  const int error = posix_fadvise(descriptor, offset, length, POSIX_FADV_DONTNEED);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

// Each entry by its name, so that the table reads the same whatever order the header gives.
SystemCalls RealCalls() {
  SystemCalls calls{};
  calls.Open = OpenPath;
  calls.Close = close;
  calls.ReadAt = pread;
  calls.WriteAt = pwrite;
  calls.Flush = FlushData;
  calls.Lock = flock;
  calls.Status = fstat;
  calls.SectorSize = BlockSectorSize;
  calls.Read = read;
  calls.Write = write;
  calls.LockQuery = QueryLock;
  calls.DeviceBytes = BlockDeviceBytes;
  calls.DropCache = DropCachedRange;
  calls.Lease = SetLease;
  calls.WatchQueue = NewWatchQueue;
  calls.WatchOpens = WatchForOpens;
  calls.OpenerQueue = NewOpenerQueue;
  calls.MarkOpeners = MarkForOpeners;
  calls.LoopStatus = LoopDeviceStatus;
  calls.TerminalMode = ControlTerminalMode;
  calls.DropTypedInput = DropUnreadInput;
  calls.Wait = ppoll;
  return calls;
}

}  // namespace

const SystemCalls RealSystemCalls = RealCalls();

SystemCalls Sys = RealSystemCalls;
