// SPDX-License-Identifier: MIT
// A partition of a loop device is reached through its whole disk as much as through itself: the
// image behind the whole disk, whoever keeps the whole disk open, and a loop device stacked on
// it all hold the partition's bytes, and a change under any of them is lost when it writes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "tests/end_to_end/holder_process.h"
#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

TEST(PartitionHolders, APartitionIsRefusedWhileItsWholeDiskOrTheImageBehindItIsHeld) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  enum class Held { ImageLockedByAnEmulator, ImageOpenElsewhere, WholeDiskOpenElsewhere, LoopStackedOnWholeDisk };
  struct HolderCase {
    const char* Name;
    Held What;
  };
  for (const HolderCase test :
       {HolderCase{"the image behind the whole disk, OFD-locked", Held::ImageLockedByAnEmulator},
        HolderCase{"the image behind the whole disk, open", Held::ImageOpenElsewhere},
        HolderCase{"the whole disk, open", Held::WholeDiskOpenElsewhere},
        HolderCase{"a loop device over the whole disk", Held::LoopStackedOnWholeDisk}}) {
    SCOPED_TRACE(test.Name);
    images::ScratchFolder folder;
    const std::string path = images::MakePartitionedDisk(folder, "disk.img", "dos", 16, 0x5A5A5A5A);
    const std::vector<uint8_t> before = images::ReadFile(path);
    {
      images::LoopDevice device(path, "-P");
      if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
      const std::string partition = images::LoopPartition(folder, device.Path, 2);
      if (partition.empty()) GTEST_SKIP() << "no partition devices of " << device.Path << " on this machine";
      const std::string held =
          test.What == Held::ImageLockedByAnEmulator || test.What == Held::ImageOpenElsewhere ? path : device.Path;
      std::unique_ptr<Holder> holder;
      std::unique_ptr<images::LoopDevice> stacked;
      if (test.What == Held::LoopStackedOnWholeDisk) {
        stacked = std::make_unique<images::LoopDevice>(device.Path);
        ASSERT_TRUE(stacked->Problem().empty()) << stacked->Problem();
      } else {
        const bool lock = test.What == Held::ImageLockedByAnEmulator;
        holder = std::make_unique<Holder>([&] {
          const int descriptor = open(held.c_str(), O_RDWR);
          if (descriptor < 0) return false;
          if (!lock) return true;
          // A read lock on a byte of its own, as QEMU holds its disk images.
          struct flock range = {};
          range.l_type = F_RDLCK;
          range.l_whence = SEEK_SET;
          range.l_start = 100;
          range.l_len = 1;
          return fcntl(descriptor, F_OFD_SETLK, &range) == 0;
        });
        ASSERT_TRUE(holder->Ready);
      }
      const ChangeOutcome outcome = RunChange({"--drive", "C=" + partition});
      EXPECT_EQ(outcome.ExitCode, 1) << "changed under the holder of its whole disk";
      const std::string opener =
          holder ? " (pid " + std::to_string(holder->Pid) + ", " + CommandOf(holder->Pid) + ")" : std::string();
      const std::string reason =
          test.What == Held::ImageLockedByAnEmulator
              ? "busy: another program holds a lock on " + path + ", the image behind it" + opener
          : test.What == Held::LoopStackedOnWholeDisk ? "busy: " + stacked->Path + " reaches the same bytes"
                                                      : "busy: " + held + " is open in another program" + opener;
      EXPECT_EQ(outcome.Reason, "volser: C: " + reason);
      EXPECT_EQ(images::SerialByBlkid(partition), "5A5A-5A5A");
    }
    EXPECT_TRUE(images::Differences(before, images::ReadFile(path)).empty()) << "the image must be as it was";
  }
}

// Another run of ours changing the same volume through the whole disk or through its partition
// is waited for, as it is on the same device or image: it finishes in milliseconds.
TEST(PartitionHolders, ASecondRunThroughTheWholeDiskOrThePartitionWaitsForTheFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  for (const bool firstOnPartition : {false, true}) {
    SCOPED_TRACE(firstOnPartition ? "first on the partition, second on the whole disk"
                                  : "first on the whole disk, second on the partition");
    images::ScratchFolder folder;
    const std::string path = images::MakePartitionedDisk(folder, "disk.img", "dos", 32, 0x5A5A5A5A);
    images::LoopDevice device(path, "-P");
    if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
    const std::string partition = images::LoopPartition(folder, device.Path, 2);
    if (partition.empty()) GTEST_SKIP() << "no partition devices of " << device.Path << " on this machine";
    // The whole disk's volume is in its partition 2, which the disk names by --partition.
    const std::vector<std::string> onPartition = {"--drive", "C=" + partition};
    const std::vector<std::string> onDisk = {"--drive", "C=" + device.Path, "--partition", "C=2"};
    TerminalSession::Setting slowed;
    slowed.Wrapper = {"strace", "-qq",
                      "-o",     "/dev/null",
                      "-e",     "trace=fdatasync",
                      "-e",     "inject=fdatasync:delay_enter=1500000:when=1"};
    TerminalSession first(firstOnPartition ? onPartition : onDisk, slowed);
    ASSERT_TRUE(first.WaitFor("Enter the drive letter"));
    first.Type("cy11111111");
    ASSERT_TRUE(first.WaitFor("11111111"));
    ASSERT_TRUE(first.WaitForSystemCall(SYS_fdatasync, HolderCheckMilliseconds))
        << "the first is not inside its change";
    const ChangeOutcome second = RunChange(firstOnPartition ? onDisk : onPartition, "22222222");
    EXPECT_EQ(first.WaitForExit(HolderCheckMilliseconds), 0);
    EXPECT_EQ(second.ExitCode, 0) << "refused instead of waiting: " << second.Reason;
    EXPECT_EQ(images::SerialByBlkid(partition), "2222-2222");
  }
}

}  // namespace
