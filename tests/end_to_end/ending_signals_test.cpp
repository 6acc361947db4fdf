// SPDX-License-Identifier: MIT
// A signal that would end or stop the program, sent while a change is being written, waits: the
// change is finished, flushed and read back, the closing line says so, the terminal is put back,
// and only then does a signal that ends the program end it, as its own default would. A stop
// asked for at the very end is dropped. Whatever came, every copy of the serial agrees.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

const char Changed[] = "Your drives serial has been succesfully changed.";

enum class System { Fat32, Exfat, Ntfs };

struct SystemCase {
  const char* Name;
  System Kind;
};

struct SignalCase {
  const char* Name;
  int Number;
  bool Stops;  // its default stops the program rather than ending it
};

// Every signal whose default action ends or stops the program and that another program may
// send; SIGINT is the break, which the conversation answers by its own rules, and SIGPIPE is
// ignored from the start. SIGKILL and SIGSTOP cannot be held at all.
const SignalCase EndingSignals[] = {
    {"Hup", SIGHUP, false},       {"Quit", SIGQUIT, false}, {"Term", SIGTERM, false},     {"Usr1", SIGUSR1, false},
    {"Usr2", SIGUSR2, false},     {"Alrm", SIGALRM, false}, {"Vtalrm", SIGVTALRM, false}, {"Prof", SIGPROF, false},
    {"Xcpu", SIGXCPU, false},     {"Xfsz", SIGXFSZ, false}, {"Sys", SIGSYS, false},       {"Pwr", SIGPWR, false},
    {"Stkflt", SIGSTKFLT, false}, {"Abrt", SIGABRT, false}, {"Segv", SIGSEGV, false},     {"Bus", SIGBUS, false},
    {"Fpe", SIGFPE, false},       {"Ill", SIGILL, false},   {"Trap", SIGTRAP, false},     {"Rtmin", SIGRTMIN, false},
    {"Rtmax", SIGRTMAX, false},   {"Tstp", SIGTSTP, true},  {"Ttin", SIGTTIN, true},      {"Ttou", SIGTTOU, true},
};

void PrintTo(const SystemCase& test, std::ostream* out) { *out << test.Name; }
void PrintTo(const SignalCase& test, std::ostream* out) { *out << test.Name; }

// The serial as the record carries it: the four bytes at the offset, highest first.

std::string SerialAt(const std::vector<uint8_t>& image, size_t offset) {
  char text[9];
  snprintf(text, sizeof text, "%02X%02X%02X%02X", image[offset + 3], image[offset + 2], image[offset + 1],
           image[offset]);
  return text;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
  return std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + from + count);
}

constexpr unsigned VolumeKibibytes = 40960;

std::string MakeImage(const images::ScratchFolder& folder, System kind) {
  switch (kind) {
    case System::Fat32: return images::MakeVolume(folder, "v.img", 32, 0x5A5A5A5A, VolumeKibibytes);
    case System::Exfat: return images::MakeExfatVolume(folder, "v.img", VolumeKibibytes, 512);
    case System::Ntfs: return images::MakeNtfsVolume(folder, "v.img", VolumeKibibytes, 0);
  }
  return "";
}

// Every copy the file system keeps holds the new serial, each copy whole, and the file system's
// own checker finds nothing wrong.
void ExpectEveryCopyNew(System kind, const std::string& path, const std::vector<uint8_t>& before) {
  const std::vector<uint8_t> after = images::ReadFile(path);
  ASSERT_EQ(after.size(), before.size());
  switch (kind) {
    case System::Fat32: {
      const std::vector<size_t> serials = {0x43, 0x44, 0x45, 0x46, 0xC43, 0xC44, 0xC45, 0xC46};
      EXPECT_EQ(images::Differences(before, after), serials) << "the boot sector and its backup, nothing else";
      EXPECT_EQ(SerialAt(after, 0x43), "12AB34CD");
      EXPECT_EQ(SerialAt(after, 0xC43), "12AB34CD");
      const images::CommandResult fsck = images::CheckByFsck(path);
      EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
      break;
    }
    case System::Exfat: {
      // The backup boot region (sectors 12 to 23) is a copy of the main one, checksum included.
      EXPECT_EQ(SerialAt(after, 100), "12AB34CD");
      EXPECT_EQ(Slice(after, 0, 12 * 512), Slice(after, 12 * 512, 12 * 512)) << "the two boot regions differ";
      EXPECT_NE(Slice(after, 11 * 512, 512), Slice(before, 11 * 512, 512)) << "the checksum was not rewritten";
      const images::CommandResult fsck = images::CheckWith("fsck.exfat -n", path);
      EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
      EXPECT_EQ(images::SerialByBlkid(path), "12AB-34CD");
      break;
    }
    case System::Ntfs: {
      const size_t last = after.size() - 512;
      EXPECT_EQ(SerialAt(after, 72), "12AB34CD");
      EXPECT_EQ(Slice(after, 0, 512), Slice(after, last, 512)) << "the boot sector and its copy differ";
      const images::CommandResult fix = images::CheckWith("ntfsfix -n", path);
      EXPECT_EQ(fix.ExitCode, 0) << fix.Output;
      EXPECT_NE(fix.Output.find("alternate boot sector... OK"), std::string::npos) << fix.Output;
      break;
    }
  }
}

class HeldSignal : public testing::TestWithParam<std::tuple<SystemCase, SignalCase>> {
 protected:
  // The signals that dump core by default must not leave core files behind in the build tree.
  void SetUp() override {
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
  }
};

// strace sends the signal as the program enters a write of the change: the first (before any
// copy is written) and the second (with the first copy written).
TEST_P(HeldSignal, AtTheFirstAndSecondWriteWaitsForTheWholeChangeAndItsAnswer) {
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  const auto& [system, signalCase] = GetParam();
  images::ScratchFolder folder;
  const std::string path = MakeImage(folder, system.Kind);
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> original = images::ReadFile(path);
  for (const char* when : {"1", "2"}) {
    SCOPED_TRACE(std::string(strsignal(signalCase.Number)) + " at write " + when);
    images::WriteFile(path, original);
    TerminalSession::Setting setting;
    setting.Wrapper = {"strace", "-qq",
                       "-o",     "/dev/null",
                       "-e",     "trace=pwrite64",
                       "-e",     "inject=pwrite64:signal=" + std::to_string(signalCase.Number) + ":when=" + when};
    // A job of a shell with job control, so that a stop would really stop it.
    setting.AsJob = true;
    TerminalSession session({"--drive", "C=" + path}, setting);
    ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
    session.Type("cy12ab34cd");
    // strace passes on how its child ended (killed by the signal, it kills itself the same way),
    // and the shell says it as shells do.
    EXPECT_EQ(session.WaitForExit(10000), signalCase.Stops ? 0 : 128 + signalCase.Number);
    EXPECT_EQ(session.Screen()[12], Changed);
    ExpectEveryCopyNew(system.Kind, path, original);
    const struct termios now = session.ModeNow(), start = session.ModeAtStart();
    EXPECT_EQ(now.c_lflag, start.c_lflag) << "the terminal is put back before the end";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryEndingSignal, HeldSignal,
                         testing::Combine(testing::Values(SystemCase{"Fat32", System::Fat32},
                                                          SystemCase{"Exfat", System::Exfat},
                                                          SystemCase{"Ntfs", System::Ntfs}),
                                          testing::ValuesIn(EndingSignals)),
                         [](const testing::TestParamInfo<std::tuple<SystemCase, SignalCase>>& info) {
                           return std::string(std::get<0>(info.param).Name) + std::get<1>(info.param).Name;
                         });

}  // namespace
