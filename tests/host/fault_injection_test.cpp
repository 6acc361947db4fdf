// SPDX-License-Identifier: MIT
// The disk back end under failing system calls: whatever fails, a change either took effect in
// full or left the image as it was, and only a change that took effect is reported as done.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/linux/terminal/terminal.h"
#include "tests/host/faulty_system_calls.h"
#include "volumeserial/volumeserial.h"

namespace {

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
      // A read that returns less than the whole sector is a failure, never a missing copy.
      {"short read before the change", {{Reading, ReadAt, 1, Short}}, false, Unchanged},
      {"short read of the boot sector in the change", {{Setting, ReadAt, 1, Short}}, false, Unchanged},
      {"short read of the backup in the change", {{Setting, ReadAt, 2, Short}}, false, Unchanged},
      {"backup read returns part of it and fills nothing", {{Setting, ReadAt, 2, Unfilled}}, false, Unchanged},
      {"short locked read-back", {{Setting, ReadAt, 3, Short}}, false, Unchanged},
      {"short read in the check after the change", {{ReadingBack, ReadAt, 1, Short}}, true, FullyChanged},
      {"every read interrupted for good", {{Reading, ReadAt, 1, InterruptForGood}}, false, Unchanged},
      {"every write interrupted for good", {{Setting, WriteAt, 1, InterruptForGood}}, false, Unchanged},
      {"a write that writes nothing", {{Setting, WriteAt, 2, Nothing}}, false, Unchanged},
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

// What each cache drop of the read-back asked for, and whether the kernel still held any of those
// pages in its cache afterwards (mincore): one that did would answer the read from the cache.
struct CacheDrop {
  off_t Offset, Length;
  bool StillCached;
};
std::vector<CacheDrop> CacheDrops;

int RecordingDropCache(int descriptor, off_t offset, off_t length) {
  const int result = RealSystemCalls.DropCache(descriptor, offset, length);
  bool cached = true;
  void* pages = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, descriptor, offset);
  if (pages != MAP_FAILED) {
    std::vector<unsigned char> resident(static_cast<size_t>((length + getpagesize() - 1) / getpagesize()));
    cached = mincore(pages, static_cast<size_t>(length), resident.data()) != 0;
    for (const unsigned char page : resident) cached = cached || (page & 1) != 0;
    munmap(pages, static_cast<size_t>(length));
  }
  CacheDrops.push_back(CacheDrop{offset, length, cached});
  return result;
}

// The read-back after the flush must come from the device: the kernel drops only whole pages, so
// every drop covers the pages of what was written, and none of them is left in the cache.
TEST_F(FaultInjection, TheReadBackComesFromTheDeviceNotTheCache) {
  const std::string path = FreshImage();
  CacheDrops.clear();
  Sys.DropCache = RecordingDropCache;
  ASSERT_TRUE(WriteVolumeSerial(3, 0x12AB34CD));
  ASSERT_FALSE(CacheDrops.empty());
  for (const off_t written : {off_t{0x43}, off_t{0xC43}}) {
    bool covered = false;
    for (const CacheDrop& drop : CacheDrops)
      covered = covered || (drop.Offset <= written && written + 4 <= drop.Offset + drop.Length);
    EXPECT_TRUE(covered) << "no drop covers the serial at " << written;
  }
  for (const CacheDrop& drop : CacheDrops) {
    EXPECT_EQ(drop.Offset % getpagesize(), 0) << drop.Offset;
    EXPECT_EQ(drop.Length % getpagesize(), 0) << drop.Length;
    EXPECT_FALSE(drop.StillCached) << "a page at " << drop.Offset << " would be read from the cache";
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

// The reason names what went wrong, not whatever errno a call before it left behind.
TEST_F(FaultInjection, TheReasonSaysWhatFailed) {
  struct ReasonCase {
    const char* Name;
    Fault Injected;
    const char* Says;
  };
  for (const ReasonCase& test :
       {ReasonCase{"a write that writes nothing",
                   {Setting, WriteAt, 1, Nothing},
                   "cannot write the backup boot sector: short write"},
        ReasonCase{"writes interrupted for good", {Setting, WriteAt, 1, InterruptForGood}, "Interrupted system call"},
        ReasonCase{"reads interrupted for good", {Reading, ReadAt, 1, InterruptForGood}, "Interrupted system call"},
        ReasonCase{"backup read unfilled", {Setting, ReadAt, 2, Unfilled}, "cannot read the backup boot sector"}}) {
    SCOPED_TRACE(test.Name);
    FreshImage();
    Current = Plan{};
    Current.Faults = {test.Injected};
    errno = ENOENT;
    EXPECT_FALSE(WriteVolumeSerial(3, 0x12AB34CD));
    const std::string reason = LastDiskFailure();
    EXPECT_NE(reason.find(test.Says), std::string::npos) << reason;
    EXPECT_EQ(reason.find("No such file"), std::string::npos) << reason;
  }
}

TEST_F(FaultInjection, FailedReadsShowAnEmptySerial) {
  struct ReadCase {
    const char* Name;
    Fault Injected;
    const char* Shown;
  };
  for (const ReadCase& test :
       {ReadCase{"open fails", {Reading, Open, 1, Fail}, ""}, ReadCase{"read fails", {Reading, ReadAt, 1, Fail}, ""},
        ReadCase{"short read", {Reading, ReadAt, 1, Short}, ""},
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

}  // namespace
