// SPDX-License-Identifier: MIT
// Who holds an image file. A write lease is granted only while nobody else has the file open, a
// loop device included: the one question that finds every holder of an image, FUSE daemons
// among them, in a couple of microseconds, so the happy path asks nothing else but the locks.
// (A kernel that does not count readers lets a read-only opener by; such a holder writes
// nothing back.) The lease is kept for the change, so that nobody opens the image meanwhile; an
// opener then waits for it, and the lease-break signal must not end us.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/disk/disk.h"
#include "platform/linux/disk/holder_parts.h"
#include "platform/linux/system_calls.h"

namespace {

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

}  // namespace

// Each image's own open file answers: the kernel's table of locks would cost a grace period.
bool ImagesLockFree(const SameBytes& bytes) {
  for (const auto& [file, name] : bytes.Files) {
    const int descriptor = Sys.Open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) return false;
    struct stat status;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    bool free = Sys.Status(descriptor, &status) == 0 && FileIdentity{status.st_dev, status.st_ino} == file &&
                Sys.LockQuery(descriptor, &lock) == 0 && lock.l_type == F_UNLCK;
    // Exclusive, so that a shared holder refuses it too; tried, never waited for, and given back
    // at once.
    free = free && Sys.Lock(descriptor, LOCK_EX | LOCK_NB) == 0;
    Sys.Close(descriptor);
    if (!free) return false;
  }
  return true;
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
