// SPDX-License-Identifier: MIT
// The line on standard error that says why: always there when a change did not take effect,
// one line whatever the path holds, and never a reason for the shell to see the program die.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

const char NotChanged[] = "Your drives serial could not be changed.";

bool ScreenHas(const TerminalSession& session, const std::string& text) {
  for (const std::string& line : session.Screen())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The program's standard error as this shell line leaves it: "$@" is the program and its
// arguments, and the line ends with the program's own exit status.
TerminalSession::Setting StandardErrorAs(const std::string& line) {
  TerminalSession::Setting setting;
  setting.Wrapper = {"bash", "-c", line, "volser-under-test"};
  return setting;
}

// Shown, then replaced before the change: the change fails at once, with a reason.
int FailAChange(const std::string& path, TerminalSession& session) {
  const std::string other = path + ".other";
  images::Run("cp '" + path + "' '" + other + "'");
  if (!session.WaitFor("Enter the drive letter")) return -100;
  session.Type("c");
  if (!session.WaitFor("Y/N")) return -100;
  rename(other.c_str(), path.c_str());
  session.Type("y12ab34cd");
  return session.WaitForExit();
}

TEST(FailureReport, AClosedPipeOnStandardErrorLeavesTheExitCode) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 16, 0x5A5A5A5A, 16384);
  // The reader has gone long before the program writes its reason.
  TerminalSession session({"--drive", "C=" + path},
                          StandardErrorAs("\"$@\" 2>&1 >/dev/tty | (exit 0); exit ${PIPESTATUS[0]}"));
  EXPECT_EQ(FailAChange(path, session), 1) << "not killed by SIGPIPE (141)";
  EXPECT_EQ(session.Screen()[12], NotChanged);
}

TEST(FailureReport, AClosedStandardErrorIsNotTheTerminal) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 16, 0x5A5A5A5A, 16384);
  for (const char* closed : {"2>&-", "0<&- 2>&-", "1>&- 2>&-"}) {
    SCOPED_TRACE(closed);
    TerminalSession session({"--drive", "C=" + path}, StandardErrorAs(std::string("\"$@\" ") + closed));
    EXPECT_EQ(FailAChange(path, session), 1);
    EXPECT_EQ(session.Screen()[12], NotChanged);
    EXPECT_FALSE(ScreenHas(session, "volser:")) << "the reason went to the screen";
  }
}

// A path is the user's bytes: a line feed or bytes that are no UTF-8 are written as escapes, so
// the reason stays one line that a terminal shows as it is.
TEST(FailureReport, APathWithControlCharactersOrInvalidBytesStaysOneLine) {
  struct PathCase {
    const char* Path;
    const char* Shown;
  };
  for (const PathCase test :
       {PathCase{"missing\nline.img", "missing\\nline.img"}, PathCase{"bad\xff\xfe.img", "bad\\xff\\xfe.img"},
        PathCase{"tab\tand\x1b[2J.img", "tab\\tand\\x1b[2J.img"},
        PathCase{"next\xc2\x85line.img", "next\\xc2\\x85line.img"}, PathCase{"caf\xc3\xa9.img", "caf\xc3\xa9.img"}}) {
    SCOPED_TRACE(test.Shown);
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const pid_t child = fork();
    if (child == 0) {
      dup2(output[1], 2);
      close(output[0]);
      const std::string drive = std::string("C=/nonexistent/") + test.Path;
      execl(VOLSER_BINARY, "volser", "--drive", drive.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(output[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    close(output[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
    EXPECT_NE(text.find(std::string("/nonexistent/") + test.Shown + ": "), std::string::npos) << text;
  }
}

// Every write of the change interrupted, for ever: the retries end, the old serial stays, and
// the reason says what happened.
TEST(FailureReport, ACallInterruptedForEverEndsWithAReason) {
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  TerminalSession::Setting setting;
  setting.Wrapper = {
      "strace", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e", "inject=pwrite64:error=EINTR:when=1+"};
  TerminalSession session({"--drive", "C=" + path}, setting);
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("cy12ab34cd");
  EXPECT_EQ(session.WaitForExit(10000), 1);
  EXPECT_EQ(session.Screen()[12], NotChanged);
  EXPECT_TRUE(ScreenHas(session, "Interrupted system call")) << "the reason names the interruptions";
  EXPECT_TRUE(images::Differences(before, images::ReadFile(path)).empty());
}

}  // namespace
