// SPDX-License-Identifier: MIT
// VOLSER.COM under a DOS we did not write: DOSBox-X, with a mkfs.fat image mounted as a drive
// and the keys typed at its keyboard. mtools and fsck.fat check the image afterwards on Linux.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/host/test_images.h"

namespace {

struct DosBoxCase {
  const char* Name;
  bool HardDisk;  // a FAT16 partition on an MBR disk, else a FAT12 floppy
  const char* Keys;
  int ExitCode;
  const char* SerialAfter;  // as minfo prints it
  bool Fat32 = false;       // the hard disk's partition FAT32, with DOS 7.10, which mounts it
};

// The hard disk's one partition starts at 1 MiB.
constexpr uint64_t PartitionStart = 1024 * 1024;

std::string MakeImage(const images::ScratchFolder& folder, bool hardDisk, bool fat32) {
  if (!hardDisk) return images::MakeVolume(folder, "floppy.img", 12, 0x1A2B3C4D, 1440);
  const std::string path = folder.Path("disk.img");
  if (fat32) {
    const images::CommandResult made =
        images::Run("truncate -s 66M '" + path + "' && echo 'start=2048, type=0c' | sfdisk -q '" + path +
                    "' && mkfs.fat -F 32 -i 1A2B3C4D --offset 2048 '" + path + "' 66560");
    EXPECT_EQ(made.ExitCode, 0) << made.Output;
    return path;
  }
  const images::CommandResult made =
      images::Run("truncate -s 32M '" + path + "' && echo 'start=2048, type=06' | sfdisk -q '" + path +
                  "' && mkfs.fat -F 16 -i 1A2B3C4D --offset 2048 '" + path + "' 31744");
  EXPECT_EQ(made.ExitCode, 0) << made.Output;
  return path;
}

// Name the case in test output rather than dumping its bytes.
void PrintTo(const DosBoxCase& test, std::ostream* out) { *out << test.Name; }

class DosBox : public testing::TestWithParam<DosBoxCase> {};

// A build without Node or the emulator says so rather than failing; `make test` installs both.
std::string WhyDosBoxCannotRun() {
  if (images::Run("command -v node").ExitCode != 0) return "Node.js is not installed (Debian package nodejs)";
  if (access(DOSBOX_MODULE, R_OK) != 0) {
    return "the npm module emulators is not in " DOSBOX_MODULE " (make test installs it with npm ci)";
  }
  return "";
}

TEST_P(DosBox, ChangesTheSerialOnlyWhenAskedAndSaysHowItWent) {
  static const std::string missing = WhyDosBoxCannotRun();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const DosBoxCase& test = GetParam();
  images::ScratchFolder folder;
  const std::string image = MakeImage(folder, test.HardDisk, test.Fat32);
  const uint64_t offset = test.HardDisk ? PartitionStart : 0;
  const std::vector<uint8_t> before = images::ReadFile(image);

  const images::CommandResult run =
      images::Run(std::string("node '") + DOSBOX_RUNNER + "' '" + VOLSER_COM + "' '" + image + "' " +
                  (test.HardDisk ? "d hdd '" : "a floppy '") + test.Keys + "'" + (test.Fat32 ? " 7.10" : ""));
  ASSERT_NE(run.Output.find("exit "), std::string::npos) << run.Output;
  EXPECT_EQ(run.Output.substr(run.Output.find("exit ")), "exit " + std::to_string(test.ExitCode) + "\n");

  EXPECT_EQ(images::SerialByMinfo(image, offset), test.SerialAfter);
  const std::vector<size_t> changed = images::Differences(before, images::ReadFile(image));
  if (std::string(test.SerialAfter) == "1A2B3C4D") {
    EXPECT_TRUE(changed.empty()) << "the image must be as it was";
  } else {
    // FAT12 and FAT16 keep the serial at 27h to 2Ah of the boot sector, FAT32 at 43h to 46h; and
    // this DOS writes FAT32's main boot sector alone, not its backup in sector 6.
    std::vector<size_t> expected;
    for (size_t at = test.Fat32 ? 0x43 : 0x27; at <= (test.Fat32 ? 0x46u : 0x2Au); ++at)
      expected.push_back(offset + at);
    EXPECT_EQ(changed, expected);
  }
  // fsck.fat rightly finds FAT32's backup boot sector differing from the main one after that.
  if (test.Fat32) return;
  const images::CommandResult fsck = images::CheckByFsck(image, offset);
  EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
}

// This DOS stores 0 as 1234h: the old serial goes back and the answer is "not changed". "!" is
// Ctrl-Break.
INSTANTIATE_TEST_SUITE_P(Runs, DosBox,
                         testing::Values(DosBoxCase{"FloppyChanged", false, "ay12ab34cd", 0, "12AB34CD"},
                                         DosBoxCase{"FloppyDeclined", false, "an", 0, "1A2B3C4D"},
                                         DosBoxCase{"MissingDrive", false, "qy12345678", 1, "1A2B3C4D"},
                                         DosBoxCase{"CtrlBreakInTheEntry", false, "ay12!", 255, "1A2B3C4D"},
                                         DosBoxCase{"HardDiskChanged", true, "dy87654321", 0, "87654321"},
                                         DosBoxCase{"FloppyToZeroStoredAs1234", false, "ay00000000", 1, "1A2B3C4D"},
                                         DosBoxCase{"FloppyToAllOnes", false, "ayffffffff", 0, "FFFFFFFF"},
                                         DosBoxCase{"HardDiskToZeroStoredAs1234", true, "dy00000000", 1, "1A2B3C4D"},
                                         DosBoxCase{"HardDiskToAllOnes", true, "dyffffffff", 0, "FFFFFFFF"},
                                         DosBoxCase{"Fat32HardDiskChanged", true, "dy87654321", 0, "87654321", true}),
                         [](const testing::TestParamInfo<DosBoxCase>& info) { return std::string(info.param.Name); });

}  // namespace
