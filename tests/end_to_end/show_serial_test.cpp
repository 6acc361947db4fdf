// SPDX-License-Identifier: MIT
// The built program on a pseudo-terminal showing the serial of real mkfs.fat images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

std::vector<std::string> ShownFor(const std::string& driveLine, const std::string& serialLine) {
  return {
      "Tarnivel By Vostrel...",
      "",
      "Enter the drive letter you want to change",
      "",
      driveLine,
      "",
      serialLine,
      "Do you want to change it Y/N",
      "",
      "You decided against changing your drives serial number.",
  };
}

struct ImageCase {
  const char* Name;
  int FatBits;
  const char* Table;  // "" for a bare volume
  std::string Options;
  unsigned Kibibytes;
};

// Name the case in test output rather than dumping its bytes.
void PrintTo(const ImageCase& test, std::ostream* out) { *out << test.Name; }

class ShowSerial : public testing::TestWithParam<ImageCase> {};

TEST_P(ShowSerial, CThenNShowsTheTenLines) {
  images::ScratchFolder folder;
  const ImageCase& image = GetParam();
  const std::string path =
      *image.Table ? images::MakePartitionedDisk(folder, "disk.img", image.Table, image.FatBits, 0x12AB34CD)
                   : images::MakeVolume(folder, "c.img", image.FatBits, 0x12AB34CD, image.Kibibytes, image.Options);
  const std::vector<uint8_t> before = images::ReadFile(path);
  TerminalSession session({"--drive", "C=" + path});
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("c");
  ASSERT_TRUE(session.WaitFor("Y/N"));
  session.Type("n");
  EXPECT_EQ(session.WaitForExit(), 0);
  EXPECT_EQ(session.UsedScreen(), ShownFor("C which is drive number 3", "Your C:\\ Drive's Serial is:- 12AB34CD"));
  EXPECT_EQ(images::ReadFile(path), before) << "showing must not write";
}

INSTANTIATE_TEST_SUITE_P(Images, ShowSerial,
                         testing::Values(ImageCase{"Fat12", 12, "", "", 1440}, ImageCase{"Fat16", 16, "", "", 16384},
                                         ImageCase{"Fat32", 32, "", "", 40960},
                                         ImageCase{"Fat12Sectors4096", 12, "", "-S 4096", 8192},
                                         ImageCase{"Fat16Sectors4096", 16, "", "-S 4096", 65536},
                                         ImageCase{"Fat32Sectors2048", 32, "", "-S 2048", 40960},
                                         ImageCase{"MbrDisk", 16, "mbr", "", 0},
                                         ImageCase{"GptDisk", 32, "gpt", "", 0}),
                         [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.Name); });

TEST(ShowSerial, OtherDrivesAndTheDefault) {
  images::ScratchFolder folder;
  const std::string a = images::MakeVolume(folder, "a.img", 12, 0x0000ABCD, 1440);
  const std::string d = images::MakeVolume(folder, "d.img", 16, 0xFFFFFFFF, 16384);
  struct Case {
    std::string Key, DriveLine, SerialLine;
  };
  for (const Case& run : {Case{"a", "A which is drive number 1", "Your A:\\ Drive's Serial is:- 0000ABCD"},
                          Case{"5", "5 which is drive number 0", "Your 5:\\ Drive's Serial is:- FFFFFFFF"},
                          Case{"q", "Q which is drive number 17", "Your Q:\\ Drive's Serial is:-"}}) {
    TerminalSession session({"--drive", "A=" + a, "--drive", "d=" + d, "--default", "D"});
    ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
    session.Type(run.Key);
    ASSERT_TRUE(session.WaitFor("Y/N"));
    session.Type(keys::Escape);
    EXPECT_EQ(session.WaitForExit(), 0);
    EXPECT_EQ(session.UsedScreen(), ShownFor(run.DriveLine, run.SerialLine)) << run.Key;
  }
}

TEST(ShowSerial, FunctionKeyEchoesABlankAndItsScanCodeAnswers) {
  images::ScratchFolder folder;
  const std::string c = images::MakeVolume(folder, "c.img", 12, 0x12AB34CD, 1440);
  TerminalSession session({"--drive", "C=" + c});
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type(keys::F1);
  EXPECT_EQ(session.WaitForExit(), 0);
  EXPECT_EQ(session.UsedScreen(), ShownFor("  which is drive number 0", "Your  :\\ Drive's Serial is:- 12AB34CD"));
}

TEST(ShowSerial, EscapeEchoesItsGlyph) {
  images::ScratchFolder folder;
  const std::string c = images::MakeVolume(folder, "c.img", 12, 0x12AB34CD, 1440);
  TerminalSession session({"--drive", "C=" + c});
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type(keys::Escape);
  ASSERT_TRUE(session.WaitFor("Y/N"));
  session.Type("n");
  EXPECT_EQ(session.WaitForExit(), 0);
  EXPECT_EQ(session.Screen()[4], "\u2190 which is drive number 0");
}

TEST(ShowSerial, VolumesThatAreNotFatAreRefusedAtStart) {
  images::ScratchFolder folder;
  const std::string noSignature = images::MakeVolume(folder, "old.img", 12, 0x12AB34CD, 1440);
  // A boot sector without the extended signature (28h or 29h) has no serial field.
  std::vector<uint8_t> bytes = images::ReadFile(noSignature);
  bytes[0x26] = 0;
  images::WriteFile(noSignature, bytes);
  const std::string zeros = folder.Path("zeros.img");
  images::WriteFile(zeros, std::vector<uint8_t>(64 * 1024, 0));
  const std::string ext = folder.Path("ext2.img");
  ASSERT_EQ(images::Run("truncate -s 4M " + ext + " && mkfs.ext2 -q " + ext).ExitCode, 0);
  for (const std::string& path : {noSignature, zeros, ext}) {
    const images::CommandResult result = images::Run(std::string(VOLSER_BINARY) + " --drive C=" + path);
    EXPECT_EQ(result.ExitCode, 2) << path;
    EXPECT_EQ(result.Output, "volser: C: " + path + ": no FAT, exFAT or NTFS volume and no partition table\n");
  }
}

TEST(BreakRequest, CtrlCAtTheDrivePromptRestoresTheTerminal) {
  images::ScratchFolder folder;
  const std::string c = images::MakeVolume(folder, "c.img", 12, 0x12AB34CD, 1440);
  TerminalSession session({"--drive", "C=" + c});
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  EXPECT_EQ(session.ModeNow().c_lflag & (ECHO | ICANON | ISIG), tcflag_t{ISIG}) << "raw but for Ctrl-C while it runs";
  session.Type(keys::CtrlC);
  EXPECT_EQ(session.WaitForExit(), 255);
  const std::vector<std::string> expected = {"Tarnivel By Vostrel...", "", "Enter the drive letter you want to change",
                                             "", "^C"};
  EXPECT_EQ(session.UsedScreen(), expected);
  const struct termios after = session.ModeNow();
  const struct termios& start = session.ModeAtStart();
  EXPECT_EQ(after.c_iflag, start.c_iflag);
  EXPECT_EQ(after.c_oflag, start.c_oflag);
  EXPECT_EQ(after.c_lflag, start.c_lflag);
  EXPECT_EQ(after.c_cflag & CSIZE, start.c_cflag & CSIZE);
  EXPECT_EQ(after.c_cc[VMIN], start.c_cc[VMIN]);
}

TEST(BreakRequest, SignalsRestoreTheTerminal) {
  images::ScratchFolder folder;
  const std::string c = images::MakeVolume(folder, "c.img", 12, 0x12AB34CD, 1440);
  struct Case {
    int Signal;
    int Exit;
  };
  for (const Case& run : {Case{SIGINT, 255}, Case{SIGTERM, -SIGTERM}, Case{SIGHUP, -SIGHUP}}) {
    TerminalSession session({"--drive", "C=" + c});
    ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
    kill(session.Process(), run.Signal);
    EXPECT_EQ(session.WaitForExit(), run.Exit) << run.Signal;
    EXPECT_EQ(session.ModeNow().c_lflag, session.ModeAtStart().c_lflag) << run.Signal;
  }
}

// Start-up problems: one line on standard error, exit code 2, and no conversation.
TEST(Launcher, RefusesWithOneLineAndExitCode2) {
  images::ScratchFolder folder;
  const std::string c = images::MakeVolume(folder, "c.img", 12, 1, 1440);
  const std::string binary = VOLSER_BINARY;
  struct Case {
    std::string Arguments, Says;
  };
  for (const Case& run : {
           Case{"", "no drive mounted"},
           Case{"--drive C", "--drive needs LETTER=PATH"},
           Case{"--drive 7=" + c, "needs a drive letter A to Z"},
           Case{"--drive C=" + c + " --drive c=" + c, "mounted twice"},
           Case{"--drive C=" + c + " --default B", "--default names drive B:"},
           Case{"--drive C=" + c + " --partition C=0", "--partition needs a partition number"},
           Case{"--drive C=" + c + " --partition D=1", "--partition names drive D:"},
           Case{"--drive C=" + c + " --bogus", "unknown option '--bogus'"},
           Case{"--drive C=" + c + " extra", "unexpected argument 'extra'"},
           // setsid leaves the program without a controlling terminal.
           Case{"--drive C=" + c + " </dev/null >/dev/null", "no terminal"},
       }) {
    // With no disks of the machine's in its sight (VOLSER_DISKS names none), a run with no
    // --drive has nothing to serve.
    const images::CommandResult result = images::Run("VOLSER_DISKS=: setsid -w " + binary + " " + run.Arguments);
    EXPECT_EQ(result.ExitCode, 2) << run.Arguments;
    EXPECT_EQ(result.Output.rfind("volser: ", 0), 0u) << result.Output;
    EXPECT_NE(result.Output.find(run.Says), std::string::npos) << result.Output;
    EXPECT_EQ(result.Output.find('\n'), result.Output.size() - 1) << "one line: " << result.Output;
  }
}

TEST(Launcher, HelpAndVersion) {
  const std::string binary = VOLSER_BINARY;
  const images::CommandResult help = images::Run(binary + " --help");
  EXPECT_EQ(help.ExitCode, 0);
  for (const char* said : {"--drive LETTER=PATH", "FAT12/16/32,", "exFAT or NTFS volume"}) {
    EXPECT_NE(help.Output.find(said), std::string::npos) << said << " in " << help.Output;
  }
  // What a distribution and the GNU coding standards ask a version line to carry.
  for (const char* option : {" --version", " -V"}) {
    const images::CommandResult version = images::Run(binary + option);
    EXPECT_EQ(version.ExitCode, 0) << option;
    EXPECT_EQ(version.Output.rfind("volser ", 0), 0u) << version.Output;
    for (const char* said : {"Copyright (C) 2026", "License MIT", "NO WARRANTY"}) {
      EXPECT_NE(version.Output.find(said), std::string::npos) << said << " in " << version.Output;
    }
  }
}

}  // namespace
