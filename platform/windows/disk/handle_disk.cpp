// SPDX-License-Identifier: MIT
// The volumes library's Disk over a volume's, device's or image file's handle. A volume handle
// refuses a transfer that is not whole sectors into a buffer aligned to them, so every transfer
// goes through one aligned buffer in whole units, and a write of part of a unit reads it first.
#include <errno.h>
#include <string.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>

#include "platform/windows/disk/disk.h"
#include "platform/windows/system_calls.h"

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_NOT_READY:
    case ERROR_NO_MEDIA_IN_DRIVE:
    case ERROR_DEV_NOT_EXIST: return ENXIO;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY: return EBUSY;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED: return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    default: return EIO;
  }
}

DiskError FailedStep(const std::string& step, ErrorKind kind) { return DiskError{kind, step, ErrnoOf(GetLastError())}; }

namespace {

// The most one transfer moves: a multiple of every sector size the file systems allow.
constexpr DWORD ChunkBytes = 64 * 1024;

// Page-aligned, so aligned to any sector size; allocated once, on the first transfer.
uint8_t* AlignedBuffer() {
  static uint8_t* const buffer =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, ChunkBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  return buffer;
}

}  // namespace

void HandleDisk::Examine() {
  DiskBytes = 0;
  LogicalSectorSize = 0;
  Unit = BootSectorBytes;
  DWORD returned = 0;
  if (Device) {
    DISK_GEOMETRY_EX geometry = {};
    STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR alignment = {};
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = StorageAccessAlignmentProperty;
    query.QueryType = PropertyStandardQuery;
    if (Win.Control(Handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry, &returned) &&
        IsSectorSize(geometry.Geometry.BytesPerSector)) {
      LogicalSectorSize = geometry.Geometry.BytesPerSector;
    } else if (Win.Control(Handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &alignment, sizeof alignment,
                           &returned) &&
               IsSectorSize(alignment.BytesPerLogicalSector)) {
      LogicalSectorSize = alignment.BytesPerLogicalSector;
    }
    if (LogicalSectorSize != 0) Unit = LogicalSectorSize;
    // A volume's own length; the geometry's size is its whole disk's.
    GET_LENGTH_INFORMATION length = {};
    if (Win.Control(Handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned)) {
      DiskBytes = static_cast<uint64_t>(length.Length.QuadPart);
      return;
    }
  }
  // An image file, or a device Windows gives no length for (Wine's image-backed drive).
  LARGE_INTEGER bytes;
  if (Win.FileBytes(Handle, &bytes)) DiskBytes = static_cast<uint64_t>(bytes.QuadPart);
}

bool HandleDisk::NoteFailure() {
  const DWORD error = GetLastError();
  const bool readOnly = error == ERROR_WRITE_PROTECT || error == ERROR_ACCESS_DENIED;
  Failure = DiskFailure{readOnly ? ErrorKind::ReadOnly : ErrorKind::InputOutput, ErrnoOf(error)};
  return false;
}

// Whole units at an aligned offset: every byte asked for, or fewer only where the disk ends.
bool HandleDisk::Transfer(uint64_t offset, uint8_t* aligned, DWORD count, bool write, DWORD& done) {
  done = 0;
  while (done < count) {
    DWORD moved = 0;
    const BOOL worked = write ? Win.WriteAt(Handle, aligned + done, count - done, offset + done, &moved)
                              : Win.ReadAt(Handle, aligned + done, count - done, offset + done, &moved);
    if (!worked) return NoteFailure();
    if (moved == 0) {
      if (!write) return true;
      SetLastError(ERROR_SUCCESS);
      Failure = DiskFailure{ErrorKind::InputOutput, 0};  // a write of nothing: a short write
      return false;
    }
    // A device transfers whole units or fails; a part of one taken as done would misplace the rest.
    if (Device && moved % Unit != 0) {
      SetLastError(ERROR_INVALID_DATA);
      return NoteFailure();
    }
    done += moved;
  }
  return true;
}

int64_t HandleDisk::Read(uint64_t offset, void* buffer, size_t count) {
  uint8_t* const aligned = AlignedBuffer();
  if (aligned == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    NoteFailure();
    return -1;
  }
  if (DiskBytes != 0)
    count = offset >= DiskBytes ? 0 : static_cast<size_t>(std::min<uint64_t>(count, DiskBytes - offset));
  size_t done = 0;
  while (done < count) {
    const uint64_t at = offset + done;
    const uint64_t first = at - at % Unit;
    const size_t skip = static_cast<size_t>(at - first);
    const size_t wanted = skip + (count - done);
    const DWORD span = static_cast<DWORD>(std::min<size_t>(ChunkBytes, (wanted + Unit - 1) / Unit * Unit));
    DWORD got = 0;
    if (!Transfer(first, aligned, span, false, got)) return -1;
    const size_t useful = got > skip ? std::min<size_t>(got - skip, count - done) : 0;
    memcpy(static_cast<uint8_t*>(buffer) + done, aligned + skip, useful);
    done += useful;
    if (got < span) break;
  }
  return static_cast<int64_t>(done);
}

bool HandleDisk::Write(uint64_t offset, const void* buffer, size_t count) {
  uint8_t* const aligned = AlignedBuffer();
  if (aligned == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NoteFailure();
  }
  size_t done = 0;
  while (done < count) {
    const uint64_t at = offset + done;
    const uint64_t first = at - at % Unit;
    const size_t skip = static_cast<size_t>(at - first);
    const DWORD span =
        static_cast<DWORD>(std::min<size_t>(ChunkBytes, (skip + (count - done) + Unit - 1) / Unit * Unit));
    const size_t taken = std::min<size_t>(span - skip, count - done);
    // The bytes of the units around the write stay as the medium holds them.
    if (skip != 0 || taken != span) {
      DWORD got = 0;
      if (!Transfer(first, aligned, span, false, got)) return false;
      if (got != span) {
        SetLastError(ERROR_HANDLE_EOF);
        return NoteFailure();
      }
    }
    memcpy(aligned + skip, static_cast<const uint8_t*>(buffer) + done, taken);
    DWORD put = 0;
    if (!Transfer(first, aligned, span, true, put)) return false;
    done += taken;
  }
  return true;
}

bool HandleDisk::Flush() { return Win.Flush(Handle) || NoteFailure(); }

// A device is opened without the system's cache, so a read reaches the medium; an image file's
// writes were flushed through to it before the read-back.
int64_t HandleDisk::ReadFromMedium(uint64_t offset, void* buffer, size_t count) { return Read(offset, buffer, count); }
