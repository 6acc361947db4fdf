// SPDX-License-Identifier: MIT
// A disk held in memory for the volumes library, with a cache in front of its medium as a real
// device has: writes land in the cache, a flush carries them to the medium, and ReadFromMedium
// reads the medium itself. It can be told to fail the read or the first write at a given offset,
// or to cut a read there short, or to lose every flush, the way a device that lies about its
// cache does.
#pragma once

#include <errno.h>
#include <string.h>

#include <vector>

#include "volumes/volumes.h"

class MemoryDisk final : public Disk {
 public:
  explicit MemoryDisk(std::vector<uint8_t> bytes, unsigned sectorSize = 0)
      : Cache(bytes), Medium(std::move(bytes)), LogicalSectorSize(sectorSize) {}

  int64_t Read(uint64_t offset, void* buffer, size_t count) override {
    if (offset == FailingReadAt) {
      Failure = DiskFailure{ErrorKind::InputOutput, EIO};
      return -1;
    }
    if (offset == ShortReadAt) count = count < ShortReadBytes ? count : ShortReadBytes;
    return Copy(Cache, offset, buffer, count);
  }
  int64_t ReadFromMedium(uint64_t offset, void* buffer, size_t count) override {
    return Copy(Medium, offset, buffer, count);
  }
  bool Write(uint64_t offset, const void* buffer, size_t count) override {
    Writes.push_back(Written{offset, std::vector<uint8_t>(static_cast<const uint8_t*>(buffer),
                                                          static_cast<const uint8_t*>(buffer) + count)});
    const bool failing = offset == FailingWriteAt && !FailedWriteAt;
    FailedWriteAt = FailedWriteAt || failing;
    if (failing || offset > Cache.size() || count > Cache.size() - offset) {
      Failure = offset > Cache.size() || count > Cache.size() - offset ? DiskFailure{ErrorKind::InputOutput, ENOSPC}
                                                                       : FailingWriteFailure;
      return false;
    }
    memcpy(Cache.data() + offset, buffer, count);
    return true;
  }
  bool Flush() override {
    ++Flushes;
    if (!LosesFlushes) Medium = Cache;
    return true;
  }
  uint64_t Bytes() const override { return Medium.size(); }
  unsigned SectorSize() const override { return LogicalSectorSize; }
  DiskFailure LastFailure() const override { return Failure; }

  struct Written {
    uint64_t Offset;
    std::vector<uint8_t> Bytes;
  };
  std::vector<uint8_t> Cache, Medium;
  unsigned LogicalSectorSize;
  // The writes asked for, failed ones included, in order.
  std::vector<Written> Writes;
  int Flushes = 0;
  static constexpr uint64_t Nowhere = ~uint64_t{0};
  // Where a read fails with EIO, and where one returns no more than ShortReadBytes.
  uint64_t FailingReadAt = Nowhere, ShortReadAt = Nowhere;
  size_t ShortReadBytes = 0;
  // Where the first write fails, and how.
  uint64_t FailingWriteAt = Nowhere;
  bool FailedWriteAt = false;
  DiskFailure FailingWriteFailure{ErrorKind::InputOutput, EIO};
  bool LosesFlushes = false;

 private:
  int64_t Copy(const std::vector<uint8_t>& from, uint64_t offset, void* buffer, size_t count) {
    if (offset >= from.size()) return 0;
    const size_t got = count < from.size() - offset ? count : from.size() - offset;
    memcpy(buffer, from.data() + offset, got);
    return static_cast<int64_t>(got);
  }
  DiskFailure Failure;
};
