// SPDX-License-Identifier: MIT
// The built program on partitioned disks whose table could lead it astray: a disk image read
// at the wrong sector size, a GPT whose primary entry array is damaged. The change must land in
// the volume the kernel would mount, and nowhere else, as cmp, blkid, minfo and fsck.fat see it.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

const char Changed[] = "Your drives serial has been succesfully changed.";

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The byte offsets (from 0) at which cmp -l finds the two files differ.
std::vector<uint64_t> DifferencesByCmp(const std::string& before, const std::string& after) {
  const images::CommandResult result = images::Run("cmp -l " + Quoted(before) + " " + Quoted(after));
  std::vector<uint64_t> offsets;
  std::istringstream lines(result.Output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    uint64_t position;
    if (fields >> position) offsets.push_back(position - 1);
  }
  return offsets;
}

// FAT32's serial in its boot sector and in the backup in sector 6, for a volume at this offset.
std::vector<uint64_t> Fat32SerialBytes(uint64_t volume) {
  std::vector<uint64_t> offsets;
  for (const uint64_t sector : {0, 6})
    for (uint64_t at = 0; at < 4; ++at) offsets.push_back(volume + sector * 512 + 0x43 + at);
  return offsets;
}

// The program with no terminal: a refusal comes before it needs one.
images::CommandResult Volser(const std::string& arguments) {
  return images::Run("timeout 5 " + std::string(VOLSER_BINARY) + " " + arguments + " </dev/null");
}

TEST(WrongPlace, AnMbrImageIsReadInFiveHundredTwelveByteSectors) {
  images::ScratchFolder folder;
  // ext2 in partition 1 at sector 2048, FAT32 in partition 2 at 83968; inside the ext2, at
  // 8 MiB (sector 2048 of 4096 bytes), the bytes of a floppy image, as a file stored there.
  const std::string disk = folder.Path("disk.img");
  const std::string floppy = images::MakeVolume(folder, "floppy.img", 12, 0xF10BB1E5, 1440);
  const images::CommandResult made =
      images::Run("truncate -s 100M " + Quoted(disk) +
                  " && printf 'label: dos\\nstart=2048, size=81920, type=83\\nstart=83968, type=c\\n'" +
                  " | sfdisk -q " + Quoted(disk) + " && mkfs.ext2 -q -E offset=1048576 " + Quoted(disk) + " 40M" +
                  " && mkfs.fat -F 32 -i 600DF00D --offset 83968 " + Quoted(disk) + " 60416 >/dev/null" +
                  " && dd if=" + Quoted(floppy) + " of=" + Quoted(disk) + " bs=1M seek=8 conv=notrunc status=none");
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  const uint64_t fat32 = 83968 * uint64_t{512};
  const std::string before = folder.Path("before.img");
  ASSERT_EQ(images::Run("cp --sparse=always " + Quoted(disk) + " " + Quoted(before)).ExitCode, 0);

  const ChangeOutcome run = RunChange({"--drive", "C=" + disk});
  ASSERT_EQ(run.ExitCode, 0) << run.Screen[12] << "\n" << run.Screen[13];
  EXPECT_EQ(run.Screen[6], "Your C:\\ Drive's Serial is:- 600DF00D");
  EXPECT_EQ(run.Screen[12], Changed);
  EXPECT_EQ(DifferencesByCmp(before, disk), Fat32SerialBytes(fat32)) << "only the FAT32 volume's serial bytes";
  EXPECT_EQ(images::SerialByBlkid(disk, fat32), "12AB-34CD");
  EXPECT_EQ(images::SerialByMinfo(disk, fat32), "12AB34CD");
  const images::CommandResult fsck = images::CheckByFsck(disk, fat32);
  EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
  EXPECT_EQ(images::SerialByBlkid(disk, 1024 * 1024), images::SerialByBlkid(before, 1024 * 1024))
      << "the ext2 as it was";

  const images::CommandResult ext2 = Volser("--drive C=" + disk + " --partition C=1");
  EXPECT_EQ(ext2.ExitCode, 2) << ext2.Output;
  EXPECT_NE(ext2.Output.find("partition 1"), std::string::npos) << ext2.Output;
  EXPECT_TRUE(DifferencesByCmp(before, disk) == Fat32SerialBytes(fat32));
}

TEST(WrongPlace, AGptWhosePrimaryEntriesFailTheirCrcIsReadFromTheBackup) {
  images::ScratchFolder folder;
  // Partition 2 (FAT32 at sector 8192) moved in the primary entry array onto the volume's
  // backup boot sector, at 8198; its CRC no longer verifies, the backup table is intact.
  const std::string disk = images::MakePartitionedDisk(folder, "gpt.img", "gpt", 32, 0x5A5A5A5A);
  std::vector<uint8_t> bytes = images::ReadFile(disk);
  const size_t firstLba = 2 * 512 + 128 + 32;
  ASSERT_EQ(bytes[firstLba] | bytes[firstLba + 1] << 8, 8192);
  bytes[firstLba] = 8198 & 0xFF;
  images::WriteFile(disk, bytes);
  const images::CommandResult listed = images::Run("sfdisk -d " + Quoted(disk));
  ASSERT_NE(listed.Output.find("primary GPT table is corrupt"), std::string::npos) << listed.Output;
  const std::string before = folder.Path("before.img");
  images::WriteFile(before, bytes);

  const ChangeOutcome run = RunChange({"--drive", "C=" + disk});
  ASSERT_EQ(run.ExitCode, 0) << run.Screen[12] << "\n" << run.Screen[13];
  EXPECT_EQ(run.Screen[6], "Your C:\\ Drive's Serial is:- 5A5A5A5A");
  EXPECT_EQ(DifferencesByCmp(before, disk), Fat32SerialBytes(images::PartitionOffset));
  EXPECT_EQ(images::SerialByBlkid(disk, images::PartitionOffset), "12AB-34CD");
  const images::CommandResult fsck = images::CheckByFsck(disk, images::PartitionOffset);
  EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;

  // The backup header's CRC broken as well: no table left to believe.
  bytes = images::ReadFile(disk);
  bytes[bytes.size() - 512 + 56] ^= 1;
  images::WriteFile(disk, bytes);
  const images::CommandResult refused = Volser("--drive C=" + disk);
  EXPECT_EQ(refused.ExitCode, 2) << refused.Output;
  EXPECT_NE(refused.Output.find("no usable GPT"), std::string::npos) << refused.Output;
  EXPECT_EQ(std::count(refused.Output.begin(), refused.Output.end(), '\n'), 1) << "one line: " << refused.Output;
  EXPECT_EQ(images::ReadFile(disk), bytes) << "a refused disk was written";
}

}  // namespace
