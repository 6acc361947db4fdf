// SPDX-License-Identifier: MIT
// What the program says before the conversation starts: drives it cannot serve and options it
// does not know are refused at once, with the reason on standard error and exit code 2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "tests/host/test_images.h"

namespace {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The program run with no terminal at all: a refusal must come before it needs one.
images::CommandResult Volser(const std::string& arguments) {
  return images::Run("timeout 5 " + std::string(VOLSER_BINARY) + " " + arguments + " </dev/null");
}

TEST(Refusal, DrivesThatCannotBeServedAreNamedWithTheReason) {
  images::ScratchFolder folder;
  const std::string fifo = folder.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zeros = folder.Path("zeros.img");
  images::WriteFile(zeros, std::vector<uint8_t>(1 << 20, 0));
  const std::string volume = images::MakeVolume(folder, "c.img", 16, 0x5A5A5A5A, 16384);
  const std::string noFat = folder.Path("nofat.img");
  ASSERT_EQ(images::Run("truncate -s 8M " + Quoted(noFat) +
                        " && printf 'label: gpt\\nstart=2048, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n'"
                        " | sfdisk -q " +
                        Quoted(noFat))
                .ExitCode,
            0);
  struct RefusalCase {
    const char* Name;
    std::string Arguments;
    std::vector<std::string> Said;  // each must be in the message
  };
  const std::vector<RefusalCase> cases = {
      {"missing", "--drive C=/nonexistent", {"C:", "/nonexistent", "No such file"}},
      {"directory", "--drive C=" + folder.Path(""), {"C:", "directory"}},
      {"character device", "--drive C=/dev/null", {"C:", "/dev/null", "not an image file or a block device"}},
      {"FIFO", "--drive C=" + fifo, {"C:", fifo, "not an image file or a block device"}},
      {"nothing on it", "--drive C=" + zeros, {"C:", zeros, "no FAT, exFAT or NTFS volume"}},
      {"no FAT partition", "--drive C=" + noFat, {"GPT", "partition 1", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"}},
      {"partition of a bare volume", "--drive C=" + volume + " --partition C=2", {"C:", "partition table"}},
      {"empty slot", "--drive C=" + noFat + " --partition C=3", {"partition 3", "empty"}},
      // A GPT may have up to 16,384 slots: a number among them is the table's to answer.
      {"slot past 256", "--drive C=" + noFat + " --partition C=257", {"partition 257", "empty"}},
      {"slot past any table read", "--drive C=" + noFat + " --partition C=16385", {"from 1 to 16384", "'16385'"}},
      {"unknown short option", "-ab --drive C=" + volume, {"unknown option '-a'"}},
      {"unknown long option", "--frobnicate --drive C=" + volume, {"unknown option '--frobnicate'"}},
      {"option without its value", "--drive", {"--drive needs"}},
  };
  for (const RefusalCase& test : cases) {
    SCOPED_TRACE(test.Name);
    const images::CommandResult result = Volser(test.Arguments);
    EXPECT_EQ(result.ExitCode, 2) << result.Output;
    for (const std::string& said : test.Said) EXPECT_NE(result.Output.find(said), std::string::npos) << result.Output;
    EXPECT_EQ(std::count(result.Output.begin(), result.Output.end(), '\n'), 1) << "one line: " << result.Output;
  }
}

TEST(Help, FitsEightyColumnsAndNamesWhereTheReasonGoes) {
  for (const char* option : {"--help", "-h"}) {
    const images::CommandResult result = Volser(option);
    EXPECT_EQ(result.ExitCode, 0);
    std::istringstream lines(result.Output);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(result.Output.find("standard error"), std::string::npos);
  }
}

// Help and version that cannot be written say so, as GNU programs do, and do not claim success:
// standard output full, or left closed by the caller.
TEST(Help, AnOutputThatCannotBeWrittenIsAWriteErrorWithExitCodeTwo) {
  struct Case {
    const char* Option;
    const char* Output;
    const char* Says;
  };
  for (const Case& run :
       {Case{"--help", ">/dev/full", "No space left on device"}, Case{"-V", ">/dev/full", "No space left on device"},
        Case{"-h", ">&-", "Bad file descriptor"}, Case{"--version", ">&-", "Bad file descriptor"}}) {
    SCOPED_TRACE(std::string(run.Option) + " " + run.Output);
    const images::CommandResult result = Volser(std::string(run.Option) + " " + run.Output);
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_EQ(result.Output, std::string("volser: write error: ") + run.Says + "\n");
  }
}

}  // namespace
