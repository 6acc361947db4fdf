// SPDX-License-Identifier: MIT
// Faults end to end: the built program under strace, every pread64, pwrite64 and fdatasync of a
// change found by a dry run, then each failed in turn: a read made to return nothing, or half of
// what was asked without filling it (as a tracer's injected return value does), a write failing
// with EIO or writing nothing, a flush failing; and volumes cut short under the program or
// before it starts. The answer is never "changed" unless every copy holds the new serial, and a
// change that does not happen leaves the image as it was and says why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

const char Changed[] = "Your drives serial has been succesfully changed.";
const char NotChanged[] = "Your drives serial could not be changed.";

// strace in a session of its own. LeakSanitizer cannot look at a traced process: in the
// sanitizers' build it would turn every exit through the C library's into exit code 1.
const char UnderStrace[] = "ASAN_OPTIONS=detect_leaks=0 setsid -w strace ";

// One traced call: its system call, the bytes it moved and where (0 for a flush), and its turn
// among the calls of that system call, as strace's when= counts them.
struct TracedCall {
  std::string Call;
  uint64_t Count, Offset;
  int Turn;
};

// The transfers and flushes of a change by --type with no terminal, in order, from strace's log.
std::vector<TracedCall> CallsOfAChange(const images::ScratchFolder& folder, const std::string& image) {
  const std::string copy = folder.Path("dry-run.img"), log = folder.Path("dry-run.log");
  images::WriteFile(copy, images::ReadFile(image));
  const images::CommandResult run = images::Run(
      std::string(UnderStrace) + "-qq -y -o " + log +
      " -e trace=pread64,pwrite64,fdatasync " VOLSER_BINARY " --drive C=" + copy + " --type cy12AB34CD </dev/null");
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  std::vector<TracedCall> calls;
  std::map<std::string, int> turns;
  // Every call counts for its turn, as when= counts them, but only those on the image are the
  // change's: a dynamically linked build's loader reads its libraries with pread64 too.
  const std::regex transfer(R"(^(pread64|pwrite64)\(\d+<([^>]*)>, .*, (\d+), (\d+)\) += )"),
      flush(R"(^fdatasync\(\d+<([^>]*)>\) += )");
  std::istringstream lines(images::Run("cat " + log).Output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, transfer)) {
      const int turn = ++turns[match[1]];
      if (match[2] == copy) calls.push_back({match[1], std::stoull(match[3]), std::stoull(match[4]), turn});
    } else if (std::regex_search(line, match, flush)) {
      const int turn = ++turns["fdatasync"];
      if (match[1] == copy) calls.push_back({"fdatasync", 0, 0, turn});
    }
  }
  return calls;
}

// What strace does to the call, and the words the reason must then hold.
struct Injection {
  std::string Inject, Why;
};
std::vector<Injection> InjectionsFor(const TracedCall& call) {
  if (call.Call == "pread64")
    // Nothing at all is a short read; half without the bytes, then more, is a read that failed.
    return {{"retval=0", ": short read"}, {"retval=" + std::to_string(call.Count / 2), ": Input/output error"}};
  if (call.Call == "pwrite64") return {{"error=EIO", ": Input/output error"}, {"retval=0", ": short write"}};
  return {{"error=EIO", "cannot flush the change to the device: Input/output error"}};
}

struct SystemCase {
  const char* Name;
  int Kind;  // 32 for FAT32, 'x' exFAT, 'n' NTFS
};

void PrintTo(const SystemCase& test, std::ostream* out) { *out << test.Name; }

class TracedFaults : public testing::TestWithParam<SystemCase> {};

TEST_P(TracedFaults, AtEveryReadWriteAndFlushOfAChangeAreWholeOrNotAtAllAndSayWhy) {
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  images::ScratchFolder folder;
  const int kind = GetParam().Kind;
  const std::string image = kind == 32    ? images::MakeVolume(folder, "v.img", 32, 0x11223344, 40960)
                            : kind == 'x' ? images::MakeExfatVolume(folder, "v.img", 8 * 1024, 512)
                                          : images::MakeNtfsVolume(folder, "v.img", 8 * 1024, 0);
  const std::vector<uint8_t> before = images::ReadFile(image);
  const std::vector<TracedCall> calls = CallsOfAChange(folder, image);
  int writes = 0;
  for (const TracedCall& call : calls) writes += call.Call == "pwrite64";
  ASSERT_GE(calls.size(), 7u);
  ASSERT_GE(writes, 2);
  const std::vector<uint8_t> changed = images::ReadFile(folder.Path("dry-run.img"));
  const std::string path = folder.Path("c.img"), reasonFile = folder.Path("reason.txt");
  for (const TracedCall& call : calls) {
    for (const Injection& injection : InjectionsFor(call)) {
      SCOPED_TRACE(call.Call + " " + std::to_string(call.Turn) + " (" + std::to_string(call.Count) + " bytes at " +
                   std::to_string(call.Offset) + "): " + injection.Inject);
      images::WriteFile(path, before);
      const images::CommandResult run =
          images::Run(std::string(UnderStrace) + "-qq -o /dev/null -e trace=" + call.Call + " -e inject=" + call.Call +
                      ":" + injection.Inject + ":when=" + std::to_string(call.Turn) +
                      " " VOLSER_BINARY " --drive C=" + path + " --type cy12AB34CD </dev/null 2>" + reasonFile);
      const std::string reason = images::Run("cat " + reasonFile).Output;
      const std::vector<uint8_t> after = images::ReadFile(path);
      if (run.ExitCode == 0) {
        EXPECT_NE(run.Output.find(Changed), std::string::npos) << run.Output;
        EXPECT_TRUE(after == changed) << "reported changed, but not every copy is new";
        continue;
      }
      EXPECT_TRUE(run.ExitCode == 1 || run.ExitCode == 2) << run.ExitCode << "\n" << run.Output << reason;
      if (run.ExitCode == 1) {
        EXPECT_NE(run.Output.find(NotChanged), std::string::npos) << run.Output;
      }
      EXPECT_TRUE(after == before) << images::Differences(before, after).size() << " bytes changed";
      EXPECT_EQ(reason.rfind("volser: C: ", 0), 0u) << reason;
      EXPECT_NE(reason.find(injection.Why), std::string::npos) << reason;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, TracedFaults,
                         testing::Values(SystemCase{"Fat32", 32}, SystemCase{"Exfat", 'x'}, SystemCase{"Ntfs", 'n'}),
                         [](const testing::TestParamInfo<SystemCase>& info) { return std::string(info.param.Name); });

// Cut short between the show and the change (at the Y/N question), or before the program
// started: refused with the reason, the image left as it is now.
TEST(VolumeCutShort, IsRefusedWithItsReasonAndNotWritten) {
  images::ScratchFolder folder;
  struct Case {
    const char* Name;
    int FatBits;
    unsigned Kibibytes;
    off_t CutTo;
    bool AtTheQuestion;  // else before the start
    int ExitCode;
    const char* Reason;
  };
  int made = 0;
  for (const Case& test : {
           Case{"FAT32 cut to 2 KiB at the question", 32, 40960, 2048, true, 1,
                "the volume is cut short: it is longer than the disk"},
           Case{"FAT16 cut to half at the question", 16, 16384, 8192 * 1024, true, 1,
                "the volume is cut short: it is longer than the disk"},
           Case{"FAT16 cut to 1,000 bytes", 16, 16384, 1000, false, 2,
                "not a valid FAT volume: it is longer than the disk"},
       }) {
    SCOPED_TRACE(test.Name);
    const std::string path =
        images::MakeVolume(folder, "c" + std::to_string(++made) + ".img", test.FatBits, 0x5A5A5A5A, test.Kibibytes);
    if (!test.AtTheQuestion) {
      ASSERT_EQ(truncate(path.c_str(), test.CutTo), 0);
      const std::vector<uint8_t> cut = images::ReadFile(path);
      const images::CommandResult run =
          images::Run("timeout 5 " VOLSER_BINARY " --drive C=" + path + " --type cy12AB34CD </dev/null");
      EXPECT_EQ(run.ExitCode, test.ExitCode) << run.Output;
      EXPECT_NE(run.Output.find("C: " + path + ": " + test.Reason), std::string::npos) << run.Output;
      EXPECT_EQ(images::ReadFile(path), cut);
      continue;
    }
    TerminalSession session({"--drive", "C=" + path});
    ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
    session.Type("c");
    ASSERT_TRUE(session.WaitFor("Y/N"));
    ASSERT_EQ(truncate(path.c_str(), test.CutTo), 0);
    const std::vector<uint8_t> cut = images::ReadFile(path);
    session.Type("y12ab34cd");
    EXPECT_EQ(session.WaitForExit(), test.ExitCode);
    EXPECT_EQ(session.Screen()[12], NotChanged);
    bool said = false;
    for (const std::string& line : session.Screen()) said = said || line.find(test.Reason) != std::string::npos;
    EXPECT_TRUE(said) << session.Screen()[13] << "\n" << session.Screen()[14];
    EXPECT_EQ(images::ReadFile(path), cut);
  }
}

}  // namespace
