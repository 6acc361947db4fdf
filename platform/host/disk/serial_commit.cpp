// SPDX-License-Identifier: MIT
// The change itself, as the volume's file system plans it. The answer must match the disk, so
// every copy is written, flushed and read back from the device under the one lock, and a
// failure anywhere puts the old bytes back the same way. A signal that ends the program waits
// for the end of the run: between the two copies' writes it would leave a FAT32 volume whose
// boot sector and backup disagree, and before the closing line the user would not know.
#include <errno.h>
#include <string.h>

#include "platform/host/disk/disk.h"
#include "platform/host/disk/system_calls.h"

namespace {

enum class Bytes { New, Old };

const std::vector<uint8_t>& BytesOf(const ChangeWrite& write, Bytes which) {
  return which == Bytes::New ? write.After : write.Before;
}

DiskResult WriteAndFlush(int descriptor, const std::vector<ChangeWrite>& group, Bytes which) {
  for (const ChangeWrite& write : group) {
    const std::vector<uint8_t>& bytes = BytesOf(write, which);
    if (!WriteFully(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(write.Offset))) {
      if (errno == 0) return DiskError{"cannot write " + write.Name + ": short write"};
      const bool readOnly = errno == EROFS || errno == EPERM || errno == EACCES;
      return FailedStep(std::string(readOnly ? "read-only: " : "") + "cannot write " + write.Name);
    }
  }
  if (Sys.Flush(descriptor) != 0) return FailedStep("cannot flush the change to the device");
  return std::nullopt;
}

// Read back from the device, not from the cache that the writes just filled.
DiskResult ReadBack(int descriptor, const ChangePlan& plan, Bytes which) {
  std::vector<uint8_t> now;
  for (const std::vector<ChangeWrite>& group : plan.Groups) {
    for (const ChangeWrite& write : group) {
      const std::vector<uint8_t>& bytes = BytesOf(write, which);
      Sys.DropCache(descriptor, static_cast<off_t>(write.Offset), bytes.size());
      now.resize(bytes.size());
      if (ReadFully(descriptor, now.data(), now.size(), static_cast<off_t>(write.Offset)) != static_cast<ssize_t>(now.size()))
        return FailedStep("not verified: cannot read back " + write.Name);
      if (now != bytes) return DiskError{"not verified: " + write.Name + " does not read back what was written"};
    }
  }
  return std::nullopt;
}

}  // namespace

ChangeWrite SerialWrite(uint64_t offset, const uint8_t* before, const uint8_t serial[4], const std::string& name) {
  return ChangeWrite{offset, std::vector<uint8_t>(before, before + 4), std::vector<uint8_t>(serial, serial + 4), name};
}

DiskResult ChangeSerial(int descriptor, const VolumeLocation& location, const uint8_t serial[4]) {
  ChangePlan plan;
  if (DiskResult failed = location.Boot.System->PlanChange(descriptor, location, serial, plan)) return failed;
  if (DeviceBreakPending()) return DiskError{"broken off before the change"};
  HoldEndingSignals();
  ChangeBegun = 1;
  DiskResult failed;
  for (const std::vector<ChangeWrite>& group : plan.Groups)
    if ((failed = WriteAndFlush(descriptor, group, Bytes::New))) break;
  if (!failed) failed = ReadBack(descriptor, plan, Bytes::New);
  if (!failed) return std::nullopt;
  // Best effort, last group first, so that the copy written first stays whole until the others
  // are old again; then the device decides: where nothing reached it (a read-only device), the
  // old bytes read back although the writes failed again.
  for (auto group = plan.Groups.rbegin(); group != plan.Groups.rend(); ++group) WriteAndFlush(descriptor, *group, Bytes::Old);
  const DiskResult restored = ReadBack(descriptor, plan, Bytes::Old);
  if (restored) failed->Step += "; putting the old serial back failed as well (" + restored->Text() + "): check the volume";
  return failed;
}
