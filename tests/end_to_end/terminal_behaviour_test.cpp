// SPDX-License-Identifier: MIT
// The terminal as a PC console: keys typed ahead stay for the next reader, Ctrl-C is a break
// whenever it comes, the echo is on screen before a disk request, job control and odd terminal
// settings leave nothing broken.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

const char Changed[] = "Your drives serial has been succesfully changed.";

bool HaveStrace() { return images::Run("command -v strace").ExitCode == 0; }

// Wait until the process is in this state ('T' stopped by a signal); false after ten seconds.
bool WaitForState(pid_t process, char wanted) {
  for (int waited = 0; waited < 10000; waited += 10) {
    char state;
    pid_t parent;
    if (ReadProcessStatus(process, state, parent) && state == wanted) return true;
    usleep(10 * 1000);
  }
  return false;
}

TerminalSession::Setting Traced(const std::string& injection) {
  TerminalSession::Setting setting;
  setting.Wrapper = {"strace",    "-qq",    "-o",
                     "/dev/null", "-e",     "trace=" + injection.substr(7, injection.find(':') - 7),
                     "-e",        injection};
  return setting;
}

TEST(TypedAhead, KeysPastTheLastOneUsedStayForTheShell) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 12, 0x5A5A5A5A, 1440);
  struct TypeAheadCase {
    const char* Keys;
    int ExitCode;
    const char* Left;
  };
  for (const TypeAheadCase test : {TypeAheadCase{"cy123456789", 0, "9"}, TypeAheadCase{"cnx", 0, "x"},
                                   TypeAheadCase{"cy1234abcd\x1b[Aq", 0, "\x1b[Aq"}}) {
    SCOPED_TRACE(test.Keys);
    TerminalSession session({"--drive", "C=" + path});
    ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
    session.Type(test.Keys);
    EXPECT_EQ(session.WaitForExit(), test.ExitCode);
    EXPECT_EQ(session.UnreadInput(), test.Left);
  }
}

TEST(BreakKey, CtrlCDuringTheLockIsABreakAndWritesNothing) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  TerminalSession session({"--drive", "C=" + path}, Traced("inject=flock:delay_enter=1500000"));
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("cy12345678");
  ASSERT_TRUE(session.WaitForSystemCall(SYS_flock));
  ASSERT_TRUE(session.Shows("12345678")) << "the echo waited for the disk";
  session.Type(keys::CtrlC);
  EXPECT_EQ(session.WaitForExit(), 255);
  EXPECT_EQ(session.Screen()[11], "^C");
  EXPECT_TRUE(images::Differences(before, images::ReadFile(path)).empty()) << "the image must be as it was";
  EXPECT_EQ(session.UnreadInput(), "");
}

TEST(BreakKey, CtrlCOnceTheWriteHasBegunLetsItFinishAndSaysSo) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
  TerminalSession session({"--drive", "C=" + path}, Traced("inject=pwrite64:delay_enter=2000000:when=1"));
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("cy12345678");
  // The eighth digit and its line end are on screen while the write is held.
  ASSERT_TRUE(session.WaitForSystemCall(SYS_pwrite64));
  ASSERT_TRUE(session.Shows("12345678")) << "the echo waited for the disk";
  session.Type(keys::CtrlC);
  EXPECT_EQ(session.WaitForExit(), 0);
  EXPECT_EQ(session.Screen()[12], Changed);
  EXPECT_EQ(images::SerialByMinfo(path), "12345678");
  EXPECT_EQ(session.UnreadInput(), "") << "no Ctrl-C left over for the shell";
}

TEST(Echo, TheDriveLetterIsShownBeforeTheReadFinishes) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 12, 0x5A5A5A5A, 1440);
  TerminalSession session({"--drive", "C=" + path}, Traced("inject=pread64:delay_enter=700000"));
  ASSERT_TRUE(session.WaitFor("Enter the drive letter", 10000));
  session.Type("c");
  ASSERT_TRUE(session.WaitForSystemCall(SYS_pread64));
  session.Shows("C");
  EXPECT_EQ(session.Screen()[4], "C") << "the echo waits for the disk";
  session.Type("n");
  EXPECT_EQ(session.WaitForExit(10000), 0);
  EXPECT_EQ(session.Screen()[4], "C which is drive number 3");
}

TEST(JobControl, StopAndContinueGiveTheTerminalBackAndTakeItAgain) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 12, 0x5A5A5A5A, 1440);
  TerminalSession::Setting setting;
  setting.AsJob = true;
  TerminalSession session({"--drive", "C=" + path}, setting);
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  kill(session.Process(), SIGTSTP);
  ASSERT_TRUE(WaitForState(session.Process(), 'T')) << "did not stop";
  EXPECT_EQ(session.ModeNow().c_lflag, session.ModeAtStart().c_lflag) << "stopped, the shell gets its mode back";
  kill(session.Process(), SIGCONT);
  // Nothing marks the moment the program has its mode set again but the mode itself.
  for (int waited = 0; waited < 10000 && (session.ModeNow().c_lflag & (ICANON | ECHO)) != 0; waited += 10)
    usleep(10 * 1000);
  EXPECT_EQ(session.ModeNow().c_lflag & (ICANON | ECHO), 0u) << "continued, the program takes it again";
  session.Type("cn");
  EXPECT_EQ(session.WaitForExit(), 0);
  const std::vector<std::string> screen = session.UsedScreen();
  ASSERT_EQ(screen.size(), 10u);
  EXPECT_EQ(screen[0], "Tarnivel By Vostrel...");
  EXPECT_EQ(screen[4], "C which is drive number 3");
  EXPECT_EQ(screen[9], "You decided against changing your drives serial number.");
}

TEST(TerminalTypes, NoPaddingBytesGoOut) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 12, 0x5A5A5A5A, 1440);
  for (const char* type : {"vt100", ""}) {
    SCOPED_TRACE(std::string("TERM=") + type);
    TerminalSession::Setting setting;
    setting.Environment = {{"TERM", type}};
    if (*type != 0) setting.TerminalType = type;
    TerminalSession session({"--drive", "C=" + path}, setting);
    ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
    session.Type("cn");
    EXPECT_EQ(session.WaitForExit(), 0);
    EXPECT_EQ(session.RawOutput().find('\0'), std::string::npos);
    EXPECT_EQ(session.Screen()[9], "You decided against changing your drives serial number.");
  }
}

TEST(TerminalTypes, AUtf8KeyIsOneKeyInAnyLocale) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 12, 0x5A5A5A5A, 1440);
  TerminalSession::Setting setting;
  setting.Environment = {{"LC_ALL", "C"}};
  TerminalSession session({"--drive", "C=" + path}, setting);
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("\xc3\xa9");
  ASSERT_TRUE(session.WaitFor("Y/N"));
  EXPECT_EQ(session.WaitForExit(300), -1) << "the second byte answered the question";
  session.Type("n");
  EXPECT_EQ(session.WaitForExit(), 0);
  EXPECT_EQ(session.Screen()[4], "? which is drive number 0");
}

}  // namespace

// Whether the screen is drawn in UTF-8 follows the locale's name as the C library picks it:
// LC_ALL, else LC_CTYPE, else LANG; a name without ".UTF-8" (or ".utf8") is not UTF-8.
struct LocaleCase {
  const char* All;
  const char* CharacterType;
  const char* Language;
  bool Utf8;
};

TEST(TerminalTypes, TheLocaleVariablesDecideWhetherGlyphsAreSentInUtf8) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 12, 0x5A5A5A5A, 1440);
  const LocaleCase cases[] = {
      {"C.UTF-8", "", "", true},           {"", "en_US.UTF-8", "C", true},  {"", "", "de_DE.utf8", true},
      {"C", "en_US.UTF-8", "", false},     {"", "C", "C.UTF-8", false},     {"", "", "", false},
      {"", "", "en_US.ISO-8859-1", false}, {"POSIX", "", "C.UTF-8", false},
  };
  for (const LocaleCase& test : cases) {
    SCOPED_TRACE(std::string("LC_ALL=") + test.All + " LC_CTYPE=" + test.CharacterType + " LANG=" + test.Language);
    TerminalSession::Setting setting;
    // An empty value unsets the variable; LC_ALL set to empty must not hide the others.
    setting.Environment = {{"LC_ALL", test.All}, {"LC_CTYPE", test.CharacterType}, {"LANG", test.Language}};
    TerminalSession session({"--drive", "C=" + path}, setting);
    ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
    session.Type(std::string(1, '\x01') + "n");  // Ctrl-A: drive 0, echoed as its glyph
    EXPECT_EQ(session.WaitForExit(), 0);
    const bool smiley = session.RawOutput().find("\xe2\x98\xba") != std::string::npos;
    EXPECT_EQ(smiley, test.Utf8) << session.Screen()[4];
  }
}
