// SPDX-License-Identifier: MIT
// The disk back end under failing system calls: whatever fails, a change either took effect in
// full or left the image as it was, and only a change that took effect is reported as done.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>

#include "platform/host/disk/disk.h"
#include "platform/host/disk/system_calls.h"
#include "tests/host/test_images.h"
#include "volumeserial/volumeserial.h"

namespace {

// Which request a call belongs to: the read before the change, the change, the read-back.
enum Phase { Reading, Setting, ReadingBack, Phases };
enum CallKind { Open, ReadAt, WriteAt, Flush, Lock, CallKinds };
// Dropped: the call says it wrote everything and wrote nothing, as a lying device would.
// FailForGood: this write fails and so does every later one, as when the device is pulled.
enum Effect { Fail, Short, Interrupt, Dropped, FailForGood };

struct Fault {
  Phase When;
  CallKind Call;
  int Occurrence;  // 1 for the first such call in that phase
  Effect How;
};

// The plan of the running test; system-call entries are plain functions, so it is global.
struct Plan {
  std::vector<Fault> Faults;
  std::function<void(const char* path)> BeforeOpenForChange;
  int Seen[Phases][CallKinds];
  Phase Now;
  bool WritesDead;  // once a write has failed, every later one fails too: the device is gone
  bool UnguardedWrite;  // a write or flush of the change with terminating signals deliverable
};
Plan Current;

// The effect planned for this call, if any; counts the call.
const Fault* Planned(CallKind call) {
  const int occurrence = ++Current.Seen[Current.Now][call];
  for (const Fault& fault : Current.Faults)
    if (fault.When == Current.Now && fault.Call == call && fault.Occurrence == occurrence) return &fault;
  return nullptr;
}

int FailWith(int error) {
  errno = error;
  return -1;
}

int FaultyOpen(const char* path, int flags) {
  // The set request is the one that opens for writing; the next open after it reads back.
  if ((flags & O_ACCMODE) == O_RDWR) {
    Current.Now = Setting;
    if (Current.BeforeOpenForChange) Current.BeforeOpenForChange(path);
  } else if (Current.Now == Setting) {
    Current.Now = ReadingBack;
  }
  const Fault* fault = Planned(Open);
  if (fault) return FailWith(fault->How == Interrupt ? EINTR : EACCES);
  return RealSystemCalls.Open(path, flags);
}

ssize_t FaultyReadAt(int descriptor, void* buffer, size_t count, off_t offset) {
  const Fault* fault = Planned(ReadAt);
  if (fault && fault->How == Fail) return FailWith(EIO);
  if (fault && fault->How == Interrupt) return FailWith(EINTR);
  if (fault && fault->How == Short) count = count > 3 ? 3 : count;
  return RealSystemCalls.ReadAt(descriptor, buffer, count, offset);
}

// A signal that ends the program between the two copies' writes would leave them apart.
void NoteGuard() {
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  for (const int signalNumber : {SIGTERM, SIGHUP, SIGQUIT})
    if (!sigismember(&blocked, signalNumber)) Current.UnguardedWrite = true;
}

ssize_t FaultyWriteAt(int descriptor, const void* buffer, size_t count, off_t offset) {
  NoteGuard();
  const Fault* fault = Planned(WriteAt);
  if (Current.WritesDead) return FailWith(EIO);
  if (fault && fault->How == Dropped) return static_cast<ssize_t>(count);
  if (fault && (fault->How == Fail || fault->How == FailForGood)) {
    Current.WritesDead = fault->How == FailForGood;
    return FailWith(EIO);
  }
  if (fault && fault->How == Interrupt) return FailWith(EINTR);
  if (fault && fault->How == Short) count = count > 2 ? 2 : count;
  return RealSystemCalls.WriteAt(descriptor, buffer, count, offset);
}

int FaultyFlush(int descriptor) {
  NoteGuard();
  const Fault* fault = Planned(Flush);
  if (fault) return FailWith(fault->How == Interrupt ? EINTR : EIO);
  return RealSystemCalls.Flush(descriptor);
}

int FaultyLock(int descriptor, int operation) {
  const Fault* fault = Planned(Lock);
  if (fault) return FailWith(fault->How == Interrupt ? EINTR : ENOLCK);
  return RealSystemCalls.Lock(descriptor, operation);
}

class FaultInjection : public testing::Test {
 protected:
  void SetUp() override {
    Current = Plan{};
    Sys.Open = FaultyOpen;
    Sys.ReadAt = FaultyReadAt;
    Sys.WriteAt = FaultyWriteAt;
    Sys.Flush = FaultyFlush;
    Sys.Lock = FaultyLock;
    UnmapAllDrives();
  }
  void TearDown() override {
    Sys = RealSystemCalls;
    UnmapAllDrives();
  }
  // A fresh FAT32 image as drive C:, where a change writes two sectors.
  std::string FreshImage() {
    const std::string path = images::MakeVolume(Folder, "c" + std::to_string(++Images) + ".img", 32, 0x5A5A5A5A, 40960);
    MapDrive('C', path, 0);
    return path;
  }
  images::ScratchFolder Folder;
  int Images = 0;
};

enum Outcome { Unchanged, FullyChanged };

struct WriteCase {
  const char* Name;
  std::vector<Fault> Faults;
  bool Reported;  // what WriteVolumeSerial answers
  Outcome Image;
};

TEST_F(FaultInjection, ChangesAreWholeOrNotAtAllAndReportedTruly) {
  const std::vector<WriteCase> cases = {
      {"open for the read fails", {{Reading, Open, 1, Fail}}, false, Unchanged},
      {"open for the change fails", {{Setting, Open, 1, Fail}}, false, Unchanged},
      // The change was read back under its own lock already: a later read failing undoes nothing.
      {"open for the read-back fails", {{ReadingBack, Open, 1, Fail}}, true, FullyChanged},
      {"read before the change fails", {{Reading, ReadAt, 1, Fail}}, false, Unchanged},
      {"boot sector read in the change fails", {{Setting, ReadAt, 1, Fail}}, false, Unchanged},
      {"backup sector read in the change fails", {{Setting, ReadAt, 2, Fail}}, false, Unchanged},
      {"read-back fails", {{ReadingBack, ReadAt, 1, Fail}}, true, FullyChanged},
      {"locked read-back of the backup fails", {{Setting, ReadAt, 3, Fail}}, false, Unchanged},
      {"locked read-back of the main copy fails", {{Setting, ReadAt, 4, Fail}}, false, Unchanged},
      {"write of the backup dropped", {{Setting, WriteAt, 1, Dropped}}, false, Unchanged},
      {"write of the main copy dropped", {{Setting, WriteAt, 2, Dropped}}, false, Unchanged},
      {"short reads everywhere",
       {{Reading, ReadAt, 1, Short},
        {Setting, ReadAt, 1, Short},
        {Setting, ReadAt, 3, Short},
        {ReadingBack, ReadAt, 1, Short}},
       true,
       FullyChanged},
      {"interrupted reads",
       {{Reading, ReadAt, 1, Interrupt}, {Setting, ReadAt, 1, Interrupt}, {ReadingBack, ReadAt, 1, Interrupt}},
       true,
       FullyChanged},
      {"write of the backup fails", {{Setting, WriteAt, 1, Fail}}, false, Unchanged},
      {"write of the main copy fails", {{Setting, WriteAt, 2, Fail}}, false, Unchanged},
      {"short write", {{Setting, WriteAt, 1, Short}}, true, FullyChanged},
      {"short write, then the rest fails",
       {{Setting, WriteAt, 1, Short}, {Setting, WriteAt, 2, Fail}},
       false,
       Unchanged},
      {"interrupted writes", {{Setting, WriteAt, 1, Interrupt}, {Setting, WriteAt, 3, Interrupt}}, true, FullyChanged},
      {"flush fails", {{Setting, Flush, 1, Fail}}, false, Unchanged},
      {"flush interrupted", {{Setting, Flush, 1, Interrupt}}, false, Unchanged},
      {"lock interrupted", {{Setting, Lock, 1, Interrupt}}, true, FullyChanged},
      {"lock refused", {{Setting, Lock, 1, Fail}}, false, Unchanged},
  };
  for (const WriteCase& test : cases) {
    SCOPED_TRACE(test.Name);
    const std::string path = FreshImage();
    const std::vector<uint8_t> before = images::ReadFile(path);
    Current = Plan{};
    Current.Faults = test.Faults;
    EXPECT_EQ(WriteVolumeSerial(3, 0x12AB34CD), test.Reported);
    EXPECT_FALSE(Current.UnguardedWrite) << "a write or flush with terminating signals deliverable";
    for (const Fault& fault : test.Faults)
      EXPECT_GE(Current.Seen[fault.When][fault.Call], fault.Occurrence) << "a planned fault never came";
    const std::vector<size_t> changed = images::Differences(before, images::ReadFile(path));
    if (test.Image == Unchanged) {
      EXPECT_TRUE(changed.empty()) << changed.size() << " bytes changed";
    } else {
      EXPECT_EQ(changed, std::vector<size_t>({0x43, 0x44, 0x45, 0x46, 0xC43, 0xC44, 0xC45, 0xC46}));
      EXPECT_EQ(images::SerialByMinfo(path), "12AB34CD");
    }
  }
}

TEST_F(FaultInjection, ABreakBeforeTheFirstWriteWritesNothing) {
  const std::string path = FreshImage();
  const std::vector<uint8_t> before = images::ReadFile(path);
  BreakRequested = 1;
  EXPECT_FALSE(WriteVolumeSerial(3, 0x12AB34CD));
  BreakRequested = 0;
  EXPECT_EQ(Current.Seen[Setting][WriteAt], 0);
  EXPECT_EQ(images::ReadFile(path), before);
}

TEST_F(FaultInjection, FailedReadsShowAnEmptySerial) {
  struct ReadCase {
    const char* Name;
    Fault Injected;
    const char* Shown;
  };
  for (const ReadCase& test :
       {ReadCase{"open fails", {Reading, Open, 1, Fail}, ""}, ReadCase{"read fails", {Reading, ReadAt, 1, Fail}, ""},
        ReadCase{"short read", {Reading, ReadAt, 1, Short}, "5A5A5A5A"},
        ReadCase{"interrupted read", {Reading, ReadAt, 1, Interrupt}, "5A5A5A5A"}}) {
    SCOPED_TRACE(test.Name);
    FreshImage();
    Current = Plan{};
    Current.Faults = {test.Injected};
    const CountedText<8> serial = ReadVolumeSerial(3);
    EXPECT_EQ(std::string(serial.Chars, serial.Length), test.Shown);
  }
}

TEST_F(FaultInjection, ImageTruncatedOrReplacedBeforeTheChange) {
  const std::string other = images::MakeVolume(Folder, "other.img", 32, 0x77777777, 40960, "-n OTHERDISK");
  const std::string notFat = Folder.Path("zeros.img");
  images::WriteFile(notFat, std::vector<uint8_t>(1 << 20, 0));
  struct SwapCase {
    const char* Name;
    std::function<void(const std::string& path)> Swap;
  };
  const std::vector<SwapCase> cases = {
      {"truncated", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 256), 0); }},
      {"replaced by another volume",
       [&](const std::string& path) { images::WriteFile(path, images::ReadFile(other)); }},
      {"replaced by something that is not FAT",
       [&](const std::string& path) { ASSERT_EQ(rename(notFat.c_str(), path.c_str()), 0); }},
  };
  for (const SwapCase& test : cases) {
    SCOPED_TRACE(test.Name);
    const std::string path = FreshImage();
    Current = Plan{};
    std::vector<uint8_t> swapped;
    Current.BeforeOpenForChange = [&](const char*) {
      test.Swap(path);
      swapped = images::ReadFile(path);
    };
    EXPECT_FALSE(WriteVolumeSerial(3, 0x12AB34CD));
    ASSERT_FALSE(swapped.empty()) << "the swap never came";
    EXPECT_EQ(images::ReadFile(path), swapped) << "what is there now must not be written";
  }
}

// exFAT and NTFS under the same faults: each write and each flush of a change failing, then the
// old bytes put back, so that the volume passes its file system's own check unchanged. With the
// device gone from a write on, nothing can be put back: the copy written first must still let
// the file system's own repair bring back a whole volume, reading as the old serial or the new.
TEST_F(FaultInjection, ExfatAndNtfsStayWholeWhateverWriteFails) {
  struct SystemCase {
    const char* Name;
    bool Exfat;
    int Writes, Flushes;  // in a change
    const char* CheckTool;
    const char* RepairTool;
  };
  for (const SystemCase& system : {SystemCase{"exFAT", true, 4, 2, "fsck.exfat -n", "fsck.exfat -y"},
                                   SystemCase{"NTFS", false, 2, 1, "ntfsfix -n", "ntfsfix"}}) {
    const std::string original = system.Exfat ? images::MakeExfatVolume(Folder, "original.img", 8 * 1024, 512)
                                              : images::MakeNtfsVolume(Folder, "original.img", 8 * 1024, 0);
    const std::string oldSerial = images::SerialByBlkid(original);
    std::vector<std::pair<std::string, std::vector<Fault>>> cases;
    for (int write = 1; write <= system.Writes; ++write) {
      cases.push_back({"write " + std::to_string(write) + " fails", {{Setting, WriteAt, write, Fail}}});
      cases.push_back({"write " + std::to_string(write) + " dropped", {{Setting, WriteAt, write, Dropped}}});
      cases.push_back({"device gone at write " + std::to_string(write), {{Setting, WriteAt, write, FailForGood}}});
    }
    for (int flush = 1; flush <= system.Flushes; ++flush)
      cases.push_back({"flush " + std::to_string(flush) + " fails", {{Setting, Flush, flush, Fail}}});
    for (const auto& [name, faults] : cases) {
      SCOPED_TRACE(std::string(system.Name) + ": " + name);
      const std::string path = Folder.Path("c" + std::to_string(++Images) + ".img");
      images::WriteFile(path, images::ReadFile(original));
      ASSERT_EQ(MapDrive('C', path, 0), "");
      Current = Plan{};
      Current.Faults = faults;
      const bool gone = faults[0].How == FailForGood;
      EXPECT_FALSE(WriteVolumeSerial(3, 0x12AB34CD));
      EXPECT_NE(LastDiskFailure(), "");
      if (gone) images::CheckWith(system.RepairTool, path);
      const images::CommandResult check = images::CheckWith(system.CheckTool, path);
      EXPECT_EQ(check.ExitCode, 0) << check.Output;
      const std::string serial = images::SerialByBlkid(path);
      if (gone) {
        const std::string newSerial = system.Exfat ? "12AB-34CD" : oldSerial.substr(0, 8) + "12AB34CD";
        EXPECT_TRUE(serial == oldSerial || serial == newSerial) << serial;
      } else {
        EXPECT_EQ(images::ReadFile(path), images::ReadFile(original)) << "the old bytes were not put back";
      }
      UnmapAllDrives();
    }
  }
}

}  // namespace
