// SPDX-License-Identifier: MIT
// The change itself, as the volume's file system planned it. The answer must match the disk, so
// every copy is written, flushed and read back from the medium, and a failure anywhere puts the
// old bytes back the same way.
#include "volumes/volumes.h"

namespace {

enum class Bytes { New, Old };

const std::vector<uint8_t>& BytesOf(const ChangeWrite& write, Bytes which) {
  return which == Bytes::New ? write.After : write.Before;
}

DiskResult WriteAndFlush(Disk& disk, const std::vector<ChangeWrite>& group, Bytes which) {
  for (const ChangeWrite& write : group) {
    const std::vector<uint8_t>& bytes = BytesOf(write, which);
    if (!disk.Write(write.Offset, bytes.data(), bytes.size())) {
      const DiskFailure failure = disk.LastFailure();
      if (failure.Error == 0) return DiskError{ErrorKind::InputOutput, "cannot write " + write.Name + ": short write"};
      const bool readOnly = failure.Kind == ErrorKind::ReadOnly;
      return DiskError{failure.Kind, std::string(readOnly ? "read-only: " : "") + "cannot write " + write.Name,
                       failure.Error};
    }
  }
  if (!disk.Flush()) return TransferFailed(disk, "cannot flush the change to the device");
  return std::nullopt;
}

// Read back from the medium, not from the cache that the writes just filled.
DiskResult ReadBack(Disk& disk, const ChangePlan& plan, Bytes which) {
  std::vector<uint8_t> now;
  for (const std::vector<ChangeWrite>& group : plan.Groups) {
    for (const ChangeWrite& write : group) {
      const std::vector<uint8_t>& bytes = BytesOf(write, which);
      now.resize(bytes.size());
      const int64_t got = disk.ReadFromMedium(write.Offset, now.data(), now.size());
      if (got < 0) return TransferFailed(disk, "not verified: cannot read back " + write.Name);
      if (got != static_cast<int64_t>(now.size()))
        return DiskError{ErrorKind::InputOutput, "not verified: cannot read back " + write.Name + ": short read"};
      if (now != bytes)
        return DiskError{ErrorKind::InputOutput,
                         "not verified: " + write.Name + " does not read back what was written"};
    }
  }
  return std::nullopt;
}

}  // namespace

ChangeWrite SerialWrite(uint64_t offset, const uint8_t* before, const uint8_t serial[4], const std::string& name) {
  return ChangeWrite{offset, std::vector<uint8_t>(before, before + 4), std::vector<uint8_t>(serial, serial + 4), name};
}

// Best effort, last group first, so that the copy written first stays whole until the others are
// old again; then the medium decides: where nothing reached it (a read-only device), the old
// bytes read back although the writes failed again.
DiskResult RestoreChange(Disk& disk, const ChangePlan& plan) {
  for (auto group = plan.Groups.rbegin(); group != plan.Groups.rend(); ++group) WriteAndFlush(disk, *group, Bytes::Old);
  return ReadBack(disk, plan, Bytes::Old);
}

DiskResult CommitChange(Disk& disk, const ChangePlan& plan) {
  DiskResult failed;
  for (const std::vector<ChangeWrite>& group : plan.Groups)
    if ((failed = WriteAndFlush(disk, group, Bytes::New))) break;
  if (!failed) failed = ReadBack(disk, plan, Bytes::New);
  if (!failed) return std::nullopt;
  const DiskResult restored = RestoreChange(disk, plan);
  // The first failure's own words, error number included, come before the undo's.
  if (restored)
    return DiskError{failed->Kind, failed->Text() + "; putting the old serial back failed as well (" +
                                       restored->Text() + "): check the volume"};
  return failed;
}
