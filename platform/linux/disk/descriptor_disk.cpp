// SPDX-License-Identifier: MIT
// The volumes library's Disk over an image's or device's descriptor, and the transfers every
// request makes through it: whole sectors or whole fields, never a partial one taken for
// complete.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/disk/disk.h"
#include "platform/linux/system_calls.h"

DiskError FailedStep(const std::string& step, ErrorKind kind) { return DiskError{kind, step, errno}; }

bool IsReadOnlyError(int error) { return error == EROFS || error == EPERM || error == EACCES; }

namespace {

// A call interrupted this many times in a row is not going to finish: a signal storm, or a
// tracer that interrupts every call, must not keep the program spinning.
constexpr int MostInterruptions = 100;

// Whether an interrupted call may be tried again: not once a break has been asked for before
// the change began (the break is then acted on), nor without end.
bool RetryAfterInterruption(int& interruptions) {
  if (DeviceBreakPending() && !ChangeBegun) return false;
  return ++interruptions < MostInterruptions;
}

// Exactly count bytes, or fewer only where the file or device ends; -1 with errno otherwise.
ssize_t ReadFully(int descriptor, void* buffer, size_t count, off_t offset) {
  size_t done = 0;
  int interruptions = 0;
  bool cutShort = false;
  while (done < count) {
    const ssize_t got = Sys.ReadAt(descriptor, static_cast<uint8_t*>(buffer) + done, count - done, offset + done);
    if (got < 0 && errno == EINTR && RetryAfterInterruption(interruptions)) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    // Files and devices return less than asked only at their end. Anything that reads on after
    // a short read took the bytes from somewhere else than the buffer says: the read failed.
    if (cutShort) {
      errno = EIO;
      return -1;
    }
    interruptions = 0;
    done += got;
    cutShort = done < count;
  }
  return done;
}

// All count bytes, going on after short writes; a write of nothing fails with errno 0.
bool WriteFully(int descriptor, const void* buffer, size_t count, off_t offset) {
  size_t done = 0;
  int interruptions = 0;
  while (done < count) {
    const ssize_t put =
        Sys.WriteAt(descriptor, static_cast<const uint8_t*>(buffer) + done, count - done, offset + done);
    if (put < 0 && errno == EINTR && RetryAfterInterruption(interruptions)) continue;
    if (put < 0) return false;
    if (put == 0) {
      errno = 0;  // nothing written and no error said: a short write, whatever errno held before
      return false;
    }
    interruptions = 0;
    done += put;
  }
  return true;
}

}  // namespace

DiskResult DescriptorDisk::Examine(const struct stat* known) {
  struct stat status;
  if (known != nullptr) {
    status = *known;
  } else if (Sys.Status(Descriptor, &status) != 0) {
    return FailedStep("cannot examine it");
  }
  DiskBytes = S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
  // A device's table counts in its logical sectors, as the kernel's scanner reads it.
  LogicalSectorSize = 0;
  if (S_ISBLK(status.st_mode)) {
    if (Sys.DeviceBytes(Descriptor, &DiskBytes) != 0) DiskBytes = 0;
    int logical = 0;
    if (Sys.SectorSize(Descriptor, &logical) == 0 && logical >= static_cast<int>(BootSectorBytes))
      LogicalSectorSize = static_cast<unsigned>(logical);
  }
  return std::nullopt;
}

int64_t DescriptorDisk::NoteFailure() {
  Failure = DiskFailure{ErrorKind::InputOutput, errno};
  Failing = true;
  return -1;
}

void DescriptorDisk::GuardWrites(HolderWatch& watch, size_t writes) {
  Guard = &watch;
  GuardedWrites = writes;
  WritesMade = 0;
  Failing = false;
  RefusedBy.reset();
}

int64_t DescriptorDisk::Read(uint64_t offset, void* buffer, size_t count) {
  const ssize_t got = ReadFully(Descriptor, buffer, count, static_cast<off_t>(offset));
  return got < 0 ? NoteFailure() : got;
}

bool DescriptorDisk::Write(uint64_t offset, const void* buffer, size_t count) {
  PagesFromMedium.clear();
  const bool guarded = Guard != nullptr && !Failing && WritesMade > 0 && WritesMade < GuardedWrites;
  ++WritesMade;
  if (guarded && (RefusedBy = Guard->BeforeWrite())) {
    Failure = DiskFailure{ErrorKind::InUse, EBUSY};
    Failing = true;
    return false;
  }
  if (WriteFully(Descriptor, buffer, count, static_cast<off_t>(offset))) return true;
  Failure = DiskFailure{IsReadOnlyError(errno) ? ErrorKind::ReadOnly : ErrorKind::InputOutput, errno};
  Failing = true;
  return false;
}

bool DescriptorDisk::Flush() {
  if (Sys.Flush(Descriptor) == 0) return true;
  NoteFailure();
  return false;
}

// The cached pages dropped first, so that the read asks the device. The kernel drops only whole
// pages of the range it is given, so the range is widened to the pages the bytes lie in; after
// the flush they are clean and go. A page read from the device since the last write holds what
// the medium holds and is not dropped again: the two copies of a FAT32 boot sector, 3 KiB
// apart, cost one read of the device.
int64_t DescriptorDisk::ReadFromMedium(uint64_t offset, void* buffer, size_t count) {
  static const uint64_t PageBytes = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t first = offset / PageBytes, last = (offset + (count == 0 ? 1 : count) - 1) / PageBytes;
  bool fresh = true;
  for (uint64_t page = first; page <= last && fresh; ++page)
    fresh = std::find(PagesFromMedium.begin(), PagesFromMedium.end(), page) != PagesFromMedium.end();
  if (!fresh) {
    Sys.DropCache(Descriptor, static_cast<off_t>(first * PageBytes),
                  static_cast<off_t>((last - first + 1) * PageBytes));
    for (uint64_t page = first; page <= last; ++page) PagesFromMedium.push_back(page);
  }
  return Read(offset, buffer, count);
}
