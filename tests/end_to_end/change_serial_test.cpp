// SPDX-License-Identifier: MIT
// The built program changing the serial of real mkfs.fat images, checked by mtools, blkid and
// fsck.fat, with a byte comparison of the whole image before and after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <iostream>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

const char Changed[] = "Your drives serial has been succesfully changed.";
const char NotChanged[] = "Your drives serial could not be changed.";

// Answers yes and types the digits of the example, x and ";" among them: 12AB34CD.
int ChangeDriveC(const std::vector<std::string>& arguments, uid_t user = TerminalSession::SameUser) {
  TerminalSession session(arguments, "xterm-256color", user);
  if (!session.WaitFor("Enter the drive letter")) return -100;
  session.Type("c");
  if (!session.WaitFor("Y/N")) return -101;
  session.Type("y");
  if (!session.WaitFor("Enter an 8 Digit")) return -102;
  session.Type("12xab;34cd");
  const int exitCode = session.WaitForExit(HolderCheckMilliseconds);
  const std::vector<std::string> screen = session.Screen();
  EXPECT_EQ(screen[8], "");
  EXPECT_EQ(screen[9], "Enter an 8 Digit Hexadecimal Serial number");
  EXPECT_EQ(screen[10], "12AB34CD");
  EXPECT_EQ(screen[11], "");
  EXPECT_EQ(screen[12], exitCode == 0 ? Changed : NotChanged);
  // A change that did not take effect is followed by the reason, on standard error.
  if (exitCode == 0) {
    EXPECT_EQ(screen[13], "");
  } else {
    EXPECT_EQ(screen[13].rfind("volser: C: ", 0), 0u) << screen[13];
    // Where a change was expected, the caller's failure alone would not say why there was none.
    std::cout << "not changed: " << screen[13] << "\n";
  }
  return exitCode;
}

struct ChangeCase {
  const char* Name;
  int FatBits;
  const char* Table;
  unsigned Kibibytes;
  std::vector<size_t> Changed;  // offsets within the volume
};

// Name the case in test output rather than dumping its bytes.
void PrintTo(const ChangeCase& test, std::ostream* out) { *out << test.Name; }

class ChangeSerial : public testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeSerial, WritesExactlyTheSerialBytes) {
  const ChangeCase& test = GetParam();
  images::ScratchFolder folder;
  const bool partitioned = *test.Table != 0;
  const std::string path = partitioned
                               ? images::MakePartitionedDisk(folder, "disk.img", test.Table, test.FatBits, 0x5A5A5A5A)
                               : images::MakeVolume(folder, "c.img", test.FatBits, 0x5A5A5A5A, test.Kibibytes);
  const uint64_t offset = partitioned ? images::PartitionOffset : 0;
  const std::vector<uint8_t> before = images::ReadFile(path);

  EXPECT_EQ(ChangeDriveC({"--drive", "C=" + path}), 0);

  std::vector<size_t> expected;
  for (size_t at : test.Changed) expected.push_back(offset + at);
  EXPECT_EQ(images::Differences(before, images::ReadFile(path)), expected);
  EXPECT_EQ(images::SerialByMinfo(path, offset), "12AB34CD");
  EXPECT_EQ(images::SerialByBlkid(path, offset), "12AB-34CD");
  const images::CommandResult fsck = images::CheckByFsck(path, offset);
  EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
}

const std::vector<size_t> Fat16Serial = {0x27, 0x28, 0x29, 0x2A};
const std::vector<size_t> Fat32Serials = {0x43, 0x44, 0x45, 0x46, 0xC43, 0xC44, 0xC45, 0xC46};

INSTANTIATE_TEST_SUITE_P(Images, ChangeSerial,
                         testing::Values(ChangeCase{"Fat12", 12, "", 1440, Fat16Serial},
                                         ChangeCase{"Fat16", 16, "", 16384, Fat16Serial},
                                         ChangeCase{"Fat32", 32, "", 40960, Fat32Serials},
                                         ChangeCase{"MbrDiskFat16", 16, "mbr", 0, Fat16Serial},
                                         ChangeCase{"GptDiskFat32", 32, "gpt", 0, Fat32Serials}),
                         [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.Name); });

TEST(FailedChange, ReadOnlyDeviceShowsTheFailureLine) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 16, 0x5A5A5A5A, 16384);
  const std::vector<uint8_t> before = images::ReadFile(path);
  {
    images::LoopDevice device(path, "-r");
    ASSERT_FALSE(device.Path.empty()) << "losetup -r failed";
    EXPECT_EQ(ChangeDriveC({"--drive", "C=" + device.Path}), 1);
  }
  EXPECT_EQ(images::ReadFile(path), before);
}

TEST(FailedChange, DeviceInUseShowsTheFailureLine) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  {
    images::LoopDevice device(path);
    if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
    // An exclusive opener stands for a mounted file system: the change must not go under it.
    const int holder = open(device.Path.c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(ChangeDriveC({"--drive", "C=" + device.Path}), 1);
    close(holder);
    EXPECT_EQ(ChangeDriveC({"--drive", "C=" + device.Path}), 0) << "free again, the device takes the change";
  }
  EXPECT_EQ(images::Differences(before, images::ReadFile(path)).size(), 8u);
  EXPECT_EQ(images::SerialByMinfo(path), "12AB34CD");
}

TEST(FailedChange, ReadOnlyFileForAnOrdinaryUser) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 12, 0x5A5A5A5A, 1440);
  ASSERT_EQ(images::Run("chmod 755 " + folder.Path("") + " && chmod 444 " + path).ExitCode, 0);
  const std::vector<uint8_t> before = images::ReadFile(path);
  // As root a mode 0444 file is still writable, so the program runs as nobody.
  const uid_t nobody = 65534;
  EXPECT_EQ(ChangeDriveC({"--drive", "C=" + path}, geteuid() == 0 ? nobody : TerminalSession::SameUser), 1);
  EXPECT_EQ(images::ReadFile(path), before);
}

TEST(FailedChange, NotFatOrMissingShowsTheFailureLine) {
  images::ScratchFolder folder;
  const std::string zeros = folder.Path("zeros.img");
  images::WriteFile(zeros, std::vector<uint8_t>(1440 * 1024, 0));
  const std::string ntfsLike = images::MakeVolume(folder, "ntfs.img", 16, 0x5A5A5A5A, 16384);
  std::vector<uint8_t> bytes = images::ReadFile(ntfsLike);
  memcpy(&bytes[3], "NTFS    ", 8);
  bytes[16] = 0;  // NTFS keeps no FATs
  images::WriteFile(ntfsLike, bytes);
  // Neither can be served at all: refused before the conversation, nothing written.
  for (const std::string& path : {zeros, ntfsLike}) {
    const std::vector<uint8_t> before = images::ReadFile(path);
    EXPECT_EQ(images::Run(std::string(VOLSER_BINARY) + " --drive C=" + path).ExitCode, 2) << path;
    EXPECT_TRUE(images::ReadFile(path) == before) << path;
  }
  const std::string other = images::MakeVolume(folder, "d.img", 12, 0x5A5A5A5A, 1440);
  EXPECT_EQ(ChangeDriveC({"--drive", "D=" + other}), 1) << "C: is not mounted at all";
}

TEST(BreakRequest, CtrlCDuringTheEntryLeavesTheImageAlone) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  TerminalSession session({"--drive", "C=" + path});
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("cy");
  ASSERT_TRUE(session.WaitFor("Enter an 8 Digit"));
  session.Type("1234");
  ASSERT_TRUE(session.WaitFor("1234"));
  session.Type(keys::CtrlC);
  EXPECT_EQ(session.WaitForExit(), 255);
  EXPECT_EQ(session.Screen()[10], "1234^C");
  EXPECT_EQ(session.ModeNow().c_lflag, session.ModeAtStart().c_lflag);
  EXPECT_EQ(images::ReadFile(path), before);
}

TEST(ChangeSerial, ExtendedKeysCountByTheirScanCodes) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 12, 0x5A5A5A5A, 1440);
  TerminalSession session({"--drive", "C=" + path});
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  // Shift-F6 is 0 then 59h: the 0 picks the default drive, 59h (the code of Y) answers yes.
  session.Type(keys::ShiftF6);
  ASSERT_TRUE(session.WaitFor("Enter an 8 Digit"));
  EXPECT_EQ(session.Screen()[4], "  which is drive number 0");
  // F7 to F10 give 41h to 44h, the codes of A to D; Up, Enter and Backspace leave no trace.
  session.Type(std::string(keys::F7) + keys::Up + "\x1b[19~\x1b[20~\x1b[21~" + "0\r\x7f" + "123");
  EXPECT_EQ(session.WaitForExit(), 0);
  EXPECT_EQ(session.Screen()[10], "ABCD0123");
  EXPECT_EQ(images::SerialByMinfo(path), "ABCD0123");
}

TEST(ChangeSerial, KeysTypedAheadOfTheStartAreKept) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 16, 0x5A5A5A5A, 16384);
  TerminalSession session({"--drive", "C=" + path});
  // Typed at once, before the program can have taken the terminal: none may be lost.
  session.Type("cy12ab34cd");
  EXPECT_EQ(session.WaitForExit(), 0);
  EXPECT_EQ(session.Screen()[12], Changed);
  EXPECT_EQ(images::SerialByMinfo(path), "12AB34CD");
}

}  // namespace
