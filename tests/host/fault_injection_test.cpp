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

// The calls a FreshImage's change makes, by what they touch.
const Call BootSectorRead{Reading, ReadAt, BootSectorAt, SectorBytes};
const Call BootSectorReadInTheChange{Setting, ReadAt, BootSectorAt, SectorBytes};
const Call BootSectorReadAfterTheChange{ReadingBack, ReadAt, BootSectorAt, SectorBytes};
const Call BackupRead{Setting, ReadAt, BackupBootSectorAt, SectorBytes};
const Call BackupWrite{Setting, WriteAt, BackupBootSectorAt + 0x43, 4};
const Call MainWrite{Setting, WriteAt, BootSectorAt + 0x43, 4};
const Call MainWriteRetried{Setting, WriteAt, BootSectorAt + 0x43, 4, 2};

// What the table of every call (every_call_fault_test.cpp) does not cover: opens and locks,
// faults that last, and more than one fault in a change. Faults are aimed at a call by what it
// touches.
TEST_F(FaultInjection, ChangesAreWholeOrNotAtAllAndReportedTruly) {
  const std::vector<WriteCase> cases = {
      {"open for the read fails", {{{Reading, Open}, Fail}}, false, Unchanged},
      {"open for the change fails", {{{Setting, Open}, Fail}}, false, Unchanged},
      // The change was read back under its own lock already: a later read failing undoes nothing.
      {"open for the read-back fails", {{{ReadingBack, Open}, Fail}}, true, FullyChanged},
      {"every read interrupted for good", {{BootSectorRead, InterruptForGood}}, false, Unchanged},
      {"every write interrupted for good", {{BackupWrite, InterruptForGood}}, false, Unchanged},
      {"interrupted reads",
       {{BootSectorRead, Interrupt}, {BootSectorReadInTheChange, Interrupt}, {BootSectorReadAfterTheChange, Interrupt}},
       true,
       FullyChanged},
      {"backup's write cut short, then the rest of it fails",
       {{BackupWrite, Partial}, {{Setting, WriteAt, BackupBootSectorAt + 0x43 + 2, 2}, Fail}},
       false,
       Unchanged},
      {"both writes interrupted, the main copy's twice",
       {{BackupWrite, Interrupt}, {MainWrite, Interrupt}, {MainWriteRetried, Interrupt}},
       true,
       FullyChanged},
      {"lock interrupted", {{{Setting, Lock}, Interrupt}}, true, FullyChanged},
      {"lock refused", {{{Setting, Lock}, Fail}}, false, Unchanged},
  };
  for (const WriteCase& test : cases) {
    SCOPED_TRACE(test.Name);
    const std::string path = FreshImage();
    const std::vector<uint8_t> before = images::ReadFile(path);
    Current = Plan{};
    Current.Faults = test.Faults;
    EXPECT_EQ(WriteVolumeSerial(3, 0x12AB34CD), test.Reported) << LastDiskFailure();
    EXPECT_FALSE(Current.UnguardedWrite) << "a write or flush with terminating signals deliverable";
    EXPECT_EQ(Current.Came.size(), test.Faults.size()) << "a planned fault never came";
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
  EXPECT_EQ(Current.Count(Setting, WriteAt), 0);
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
       {ReasonCase{
            "a write that writes nothing", {BackupWrite, Zero}, "C: cannot write the backup boot sector: short write"},
        ReasonCase{"writes interrupted for good",
                   {BackupWrite, InterruptForGood},
                   "C: cannot write the backup boot sector: Interrupted system call"},
        ReasonCase{"reads interrupted for good",
                   {BootSectorRead, InterruptForGood},
                   "C: cannot read the boot sector: Interrupted system call"},
        ReasonCase{"backup read unfilled",
                   {BackupRead, Unfilled},
                   "C: cannot read the backup boot sector: Input/output error"}}) {
    SCOPED_TRACE(test.Name);
    FreshImage();
    Current = Plan{};
    Current.Faults = {test.Injected};
    errno = ENOENT;
    EXPECT_FALSE(WriteVolumeSerial(3, 0x12AB34CD));
    EXPECT_EQ(LastDiskFailure(), test.Says);
  }
}

TEST_F(FaultInjection, FailedReadsShowAnEmptySerial) {
  struct ReadCase {
    const char* Name;
    Fault Injected;
    const char* Shown;
  };
  for (const ReadCase& test :
       {ReadCase{"open fails", {{Reading, Open}, Fail}, ""}, ReadCase{"read fails", {BootSectorRead, Fail}, ""},
        ReadCase{"read cut short to nothing", {BootSectorRead, Zero}, ""},
        ReadCase{"read cut short to half", {BootSectorRead, Partial}, ""},
        ReadCase{"interrupted read", {BootSectorRead, Interrupt}, "5A5A5A5A"}}) {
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
    const char* Reason;
  };
  const char* const cutShort = "C: the volume is cut short: it is longer than the disk";
  const std::vector<SwapCase> cases = {
      {"truncated within its boot sector", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 256), 0); },
       cutShort},
      // The boot sector whole, the backup in sector 6 gone with the rest.
      {"truncated to 2 KiB", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 2048), 0); }, cutShort},
      {"replaced by another volume", [&](const std::string& path) { images::WriteFile(path, images::ReadFile(other)); },
       "C: the volume is not the one shown (its boot sector changed)"},
      {"replaced by something that is not FAT",
       [&](const std::string& path) { ASSERT_EQ(rename(notFat.c_str(), path.c_str()), 0); },
       "C: the image was replaced since it was shown"},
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
    EXPECT_EQ(LastDiskFailure(), test.Reason);
    ASSERT_FALSE(swapped.empty()) << "the swap never came";
    EXPECT_EQ(images::ReadFile(path), swapped) << "what is there now must not be written";
  }
}

}  // namespace
