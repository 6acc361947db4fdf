// SPDX-License-Identifier: MIT
// Loop devices and mounts: an image or disk that the kernel reaches through another device is
// someone else's, and a change written under it would be lost when that user writes back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

int ChangeDrive(const std::string& path, std::string* reason = nullptr) {
  const ChangeOutcome outcome = RunChange({"--drive", "C=" + path});
  if (reason != nullptr) *reason = outcome.Reason;
  return outcome.ExitCode;
}

TEST(VolumeInUse, TheBackingFileOfALoopDeviceIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  {
    images::LoopDevice device(path);
    if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
    std::string reason;
    EXPECT_EQ(ChangeDrive(path, &reason), 1);
    EXPECT_EQ(reason, "volser: C: busy: the image is the backing file of " + device.Path);
    // Found by device and inode, whatever name the image is reached by.
    const std::string link = folder.Path("link.img");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(ChangeDrive(link), 1);
  }
  EXPECT_TRUE(images::Differences(before, images::ReadFile(path)).empty()) << "the image must be as it was";
  EXPECT_EQ(ChangeDrive(path), 0) << "detached, the image takes the change";
}

TEST(VolumeInUse, ADiskWithAMountedPartitionIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  images::ScratchFolder folder;
  const std::string path = images::MakePartitionedDisk(folder, "disk.img", "dos", 16, 0x5A5A5A5A);
  images::LoopDevice device(path, "-P");
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  std::string partitions[2];
  for (unsigned number = 1; number <= 2; ++number) {
    partitions[number - 1] = images::LoopPartition(folder, device.Path, number);
    if (partitions[number - 1].empty()) GTEST_SKIP() << "no partition " << number << " of the loop device";
  }
  // Partition 1 mounted (ext2: this kernel may have no FAT driver), the FAT one in partition 2.
  const std::string mountPoint = folder.Path("mnt");
  mkdir(mountPoint.c_str(), 0755);
  if (images::Run("mkfs.ext2 -q " + partitions[0] + " && mount " + partitions[0] + " " + Quoted(mountPoint)).ExitCode !=
      0)
    GTEST_SKIP() << "mounting is not allowed here";
  std::string reason;
  EXPECT_EQ(ChangeDrive(device.Path, &reason), 1) << "the whole disk, under a mounted file system";
  EXPECT_EQ(reason, "volser: C: mounted: " + device.Path + "p1 is mounted on " + mountPoint +
                        "; unmount it first: udisksctl unmount -b " + device.Path + "p1");
  EXPECT_EQ(images::SerialByBlkid(partitions[1]), "5A5A-5A5A");
  EXPECT_EQ(ChangeDrive(partitions[1]), 0) << "the FAT partition itself is nobody's";
  images::Run("umount " + Quoted(mountPoint));
  EXPECT_EQ(images::SerialByBlkid(partitions[1]), "12AB-34CD");
}

TEST(VolumeInUse, ASecondLoopDeviceOverAnImageInUseIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  images::LoopDevice first(path), second(path);
  if (!first.Problem().empty()) GTEST_SKIP() << first.Problem();
  if (!second.Problem().empty()) GTEST_SKIP() << second.Problem();
  std::string reason;
  EXPECT_EQ(ChangeDrive(second.Path, &reason), 1);
  EXPECT_EQ(reason, "volser: C: busy: " + first.Path + " reaches the same bytes");
  EXPECT_TRUE(images::Differences(before, images::ReadFile(path)).empty());
}

}  // namespace
