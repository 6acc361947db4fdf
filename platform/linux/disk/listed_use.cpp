// SPDX-License-Identifier: MIT
// Who has an image or a block device, for the list of drives: only what a few calls tell truly
// and at once, never the look at every process's descriptors a change makes. Where that is not
// enough to say nobody has it, the answer is that it was not checked.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/disk/disk.h"
#include "platform/linux/disk/holder_parts.h"
#include "platform/linux/system_calls.h"

namespace {

// The change's own first questions of an image: a lock of anyone's, then the write lease, which
// the kernel grants only while nobody else has the file open, and which is given back at once.
// A lease that cannot be had (not the file's owner, a file system without leases) says nothing.
MediumUse ImageUse(int descriptor, const struct stat& status) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (Sys.LockQuery(descriptor, &lock) != 0) return {};
  if (lock.l_type != F_UNLCK) {
    const long holder = lock.l_pid > 0 ? lock.l_pid : LockHolderOf(status);
    return {true, "busy: another program holds a lock on the image" +
                      (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string())};
  }
  // An opener held up by the lease meanwhile signals SIGIO, which must not end the list.
  signal(SIGIO, SIG_IGN);
  if (Sys.Lease(descriptor, F_WRLCK) == 0) {
    Sys.Lease(descriptor, F_UNLCK);
    return {true, ""};
  }
  if (errno != EAGAIN) return {};
  for (const LoopBacking& backing : LoopBackings())
    if (backing.FileDevice == status.st_dev && backing.FileInode == status.st_ino)
      return {true, "busy: the image is the backing file of " + backing.Device};
  return {true, "busy: another program has the image open"};
}

// The kernel refuses an exclusive open at once while a file system is mounted on the device, a
// device-mapper or md device is built on it, or another program has it exclusively; the claim is
// given back at once. Programs that have it open without a claim are not looked for, so a device
// the kernel lets us claim is not checked.
MediumUse DeviceUse(const struct stat& status, const std::string& path) {
  const int claimed = Sys.Open(path.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_NOCTTY);
  if (claimed >= 0) {
    Sys.Close(claimed);
    return {};
  }
  if (errno != EBUSY) return {};
  struct stat now;
  if (stat(path.c_str(), &now) != 0 || !S_ISBLK(now.st_mode) || now.st_rdev != status.st_rdev) return {};
  return {true, ExclusiveHolderOf(status).Text()};
}

}  // namespace

MediumUse UseForList(int descriptor, const struct stat& status, const std::string& path) {
  return S_ISBLK(status.st_mode) ? DeviceUse(status, path) : ImageUse(descriptor, status);
}
