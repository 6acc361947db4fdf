// SPDX-License-Identifier: MIT
// The one rule for every read the library makes: the bytes asked for, whole, or a failure that
// says which. A read that comes back short where the disk holds the bytes was cut short (the
// system failed it, or the medium shrank under it); one that runs past the disk's end finds
// nothing there. A short read is never taken for a sector that read whole and holds nothing.
#include "volumes/volumes.h"

DiskResult ReadWhole(Disk& disk, uint64_t offset, void* buffer, size_t count, const std::string& what) {
  const int64_t got = disk.Read(offset, buffer, count);
  if (got < 0) return TransferFailed(disk, "cannot read " + what);
  if (static_cast<uint64_t>(got) == count) return std::nullopt;
  const uint64_t diskBytes = disk.Bytes();
  if (diskBytes != 0 && offset <= diskBytes && count <= diskBytes - offset)
    return DiskError{ErrorKind::InputOutput, "cannot read " + what + ": short read"};
  return DiskError{ErrorKind::Damaged, what + " lies past the end of the disk"};
}
