// SPDX-License-Identifier: MIT
// Keys typed ahead with --type: as cron or CI runs it (its own session with no controlling
// terminal, standard input /dev/null, a bare environment), the screen comes out on standard
// output as plain lines and the exit code says what happened; on a terminal the typed keys come
// first and the keyboard gives the rest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

const char Changed[] = "Your drives serial has been succesfully changed.";
const char Declined[] = "You decided against changing your drives serial number.";
const char RanOut[] = "volser: the keys given by --type ran out, and there is no terminal to read more from\n";

struct PlainRun {
  int ExitCode;
  std::string Output, Errors;
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream stream(Output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }
};

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char character : text) quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
  return quoted + "'";
}

// The program as a cron job runs it; wrapper goes before it (strace, say).
PlainRun RunWithoutTerminal(const images::ScratchFolder& folder, const std::string& arguments,
                            const std::string& wrapper = "") {
  const std::string output = folder.Path("stdout"), errors = folder.Path("stderr");
  const images::CommandResult run =
      images::Run("setsid -w env -i PATH=/usr/bin:/bin " + wrapper + " " VOLSER_BINARY " " + arguments +
                  " </dev/null >" + output + " 2>" + errors);
  const std::vector<uint8_t> out = images::ReadFile(output), err = images::ReadFile(errors);
  return PlainRun{run.ExitCode, std::string(out.begin(), out.end()), std::string(err.begin(), err.end())};
}

const std::vector<std::string> Opening = {
    "Tarnivel By Vostrel...",    "", "Enter the drive letter you want to change", "",
    "C which is drive number 3", "", "Your C:\\ Drive's Serial is:- 12AB34CD",    "Do you want to change it Y/N"};

std::vector<std::string> Then(std::vector<std::string> lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

TEST(TypedKeysWithoutTerminal, TheScreenIsPlainLinesAndTheExitCodeSaysWhatHappened) {
  struct Case {
    const char* Name;
    std::string Keys;
    int ExitCode;
    std::vector<std::string> Lines;
    std::string Errors;
    bool Changes;
  };
  const std::vector<std::string> entry = Then(Opening, {"", "Enter an 8 Digit Hexadecimal Serial number"});
  for (const Case& run : {
           Case{"change", "cy1a2b3c4d", 0, Then(entry, {"1A2B3C4D", "", Changed}), "", true},
           // Keys that are not digits are ignored during the entry, as on the keyboard.
           Case{"change past ignored keys", "cYzz1A2B\\e[A\\r3C4D", 0, Then(entry, {"1A2B3C4D", "", Changed}), "",
                true},
           Case{"decline", "cn", 0, Then(Opening, {"", Declined}), "", false},
           // Escape alone, and the Up key (0 then its scan code), are no at the question.
           Case{"escape declines", "c\\e", 0, Then(Opening, {"", Declined}), "", false},
           Case{"up key declines", "c\\e[A", 0, Then(Opening, {"", Declined}), "", false},
           Case{"ran out at the question", "c", 255, Then(Opening, {"^C"}), RanOut, false},
           Case{"ran out in the entry", "cy1a2b", 255, Then(entry, {"1A2B^C"}), RanOut, false},
           Case{"ran out at once",
                "",
                255,
                {"Tarnivel By Vostrel...", "", "Enter the drive letter you want to change", "", "^C"},
                RanOut,
                false},
           // Ctrl-C typed ahead is a break where it comes: no reason line, the user asked for it.
           Case{"typed break", "cy1a\\x03", 255, Then(entry, {"1A^C"}), "", false},
       }) {
    SCOPED_TRACE(run.Name);
    images::ScratchFolder folder;
    const std::string image = images::MakeVolume(folder, "c.img", 32, 0x12AB34CD, 65536);
    const std::vector<uint8_t> before = images::ReadFile(image);
    const PlainRun result = RunWithoutTerminal(folder, "--drive C=" + image + " --type " + Quoted(run.Keys));
    EXPECT_EQ(result.ExitCode, run.ExitCode) << result.Errors;
    EXPECT_EQ(result.Lines(), run.Lines) << result.Output;
    EXPECT_EQ(result.Errors, run.Errors);
    // Plain text: no escape sequence, no carriage return, nothing but printable ASCII and line ends.
    for (char byte : result.Output) EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << int(byte);
    if (run.Changes) {
      EXPECT_EQ(images::SerialByMinfo(image), "1A2B3C4D");
      EXPECT_EQ(images::SerialByBlkid(image), "1A2B-3C4D");
      const images::CommandResult check = images::CheckByFsck(image);
      EXPECT_EQ(check.ExitCode, 0) << check.Output;
    } else {
      EXPECT_TRUE(images::Differences(before, images::ReadFile(image)).empty());
    }
  }
}

// A change that does not take effect: 1, and the reason on standard error after the screen.
TEST(TypedKeysWithoutTerminal, AFailedChangeEndsWithOneAndTheReason) {
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  images::ScratchFolder folder;
  const std::string image = images::MakeVolume(folder, "c.img", 32, 0x12AB34CD, 65536);
  const std::vector<uint8_t> before = images::ReadFile(image);
  const PlainRun result =
      RunWithoutTerminal(folder, "--drive C=" + image + " --type cy1a2b3c4d",
                         "strace -f -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:error=EIO");
  EXPECT_EQ(result.ExitCode, 1);
  ASSERT_FALSE(result.Lines().empty());
  EXPECT_EQ(result.Lines().back(), "Your drives serial could not be changed.");
  EXPECT_EQ(result.Errors.rfind("volser: C: ", 0), 0u) << result.Errors;
  EXPECT_EQ(result.Errors.find('\n'), result.Errors.size() - 1) << "one line: " << result.Errors;
  EXPECT_TRUE(images::Differences(before, images::ReadFile(image)).empty());
}

// A script that stops reading (a pipe into head, say) neither ends the run nor undoes what the
// keys asked for: the change is made and the exit code says so.
TEST(TypedKeysWithoutTerminal, AReaderGoneFromStandardOutputLeavesTheChangeAndTheExitCode) {
  images::ScratchFolder folder;
  const std::string image = images::MakeVolume(folder, "c.img", 32, 0x12AB34CD, 65536);
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  close(output[0]);  // gone before the first line is written
  const std::string drive = "C=" + image;
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    const int nothing = open("/dev/null", O_RDWR);
    dup2(nothing, STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(nothing, STDERR_FILENO);
    execl(VOLSER_BINARY, VOLSER_BINARY, "--drive", drive.c_str(), "--type", "cy1a2b3c4d", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(images::SerialByMinfo(image), "1A2B3C4D");
}

// Without --type there is still no conversation without a terminal; a key text that cannot be
// read is refused before anything starts.
TEST(TypedKeysWithoutTerminal, RefusalsStayRefusals) {
  images::ScratchFolder folder;
  const std::string image = images::MakeVolume(folder, "c.img", 12, 0x12AB34CD, 1440);
  struct Case {
    std::string Arguments, Says;
  };
  for (const Case& run :
       {Case{"", "volser: no terminal: run it from a terminal, or give the keys with --type\n"},
        Case{"--type 'c\\q'", "unknown escape '\\q'"}, Case{"--type 'c\\x4'", "\\x needs two hexadecimal digits"},
        Case{"--type 'c\\'", "a \\ at the end"}}) {
    const PlainRun result = RunWithoutTerminal(folder, "--drive C=" + image + " " + run.Arguments);
    EXPECT_EQ(result.ExitCode, 2) << run.Arguments;
    EXPECT_EQ(result.Output, "") << run.Arguments;
    EXPECT_NE(result.Errors.find(run.Says), std::string::npos) << result.Errors;
  }
}

// A screen that cannot be written (standard output full, or left closed) stops neither the
// conversation nor the change: the exit code says what happened, standard error the write error.
TEST(TypedKeysWithoutTerminal, AScreenThatCannotBeWrittenIsAWriteErrorAndTheChangeStillHappens) {
  images::ScratchFolder folder;
  struct Case {
    const char* Name;
    std::string Keys, Output;
    int ExitCode;
    std::string Serial, Errors;
  };
  const std::string full = "volser: write error: No space left on device\n";
  int made = 0;
  for (const Case& run :
       {Case{"change, output full", "cy1a2b3c4d", ">/dev/full", 0, "1A2B3C4D", full},
        Case{"change, output closed", "cy1a2b3c4d", ">&-", 0, "1A2B3C4D", "volser: write error: Bad file descriptor\n"},
        Case{"decline, output full", "cn", ">/dev/full", 0, "12AB34CD", full},
        Case{"ran out, output full", "cy1a", ">/dev/full", 255, "12AB34CD", RanOut + full}}) {
    SCOPED_TRACE(run.Name);
    const std::string image = images::MakeVolume(folder, std::to_string(++made) + ".img", 12, 0x12AB34CD, 1440);
    const images::CommandResult result =
        images::Run("setsid -w env -i PATH=/usr/bin:/bin " VOLSER_BINARY " --drive C=" + image + " --type " +
                    Quoted(run.Keys) + " </dev/null " + run.Output);
    EXPECT_EQ(result.ExitCode, run.ExitCode);
    EXPECT_EQ(result.Output, run.Errors);
    EXPECT_EQ(images::SerialByMinfo(image), run.Serial);
  }
}

// A batch over several images, as the man page shows it: each gets its own serial.
TEST(TypedKeysWithoutTerminal, ALoopOverImagesChangesEach) {
  images::ScratchFolder folder;
  std::vector<std::string> paths;
  for (const char* name : {"one.img", "two.img", "three.img"}) {
    paths.push_back(images::MakeVolume(folder, name, 16, 0x11111111, 16384));
  }
  const images::CommandResult loop = images::Run("cd '" + folder.Path("") +
                                                 "' && serial=1000; for image in one.img two.img three.img; do "
                                                 "serial=$((serial + 1)); setsid -w env -i " VOLSER_BINARY
                                                 " --drive C=\"$image\" --type \"cyCAFE$serial\" "
                                                 "</dev/null >/dev/null || echo \"$image failed: $?\"; done");
  EXPECT_EQ(loop.Output, "");
  EXPECT_EQ(images::SerialByMinfo(paths[0]), "CAFE1001");
  EXPECT_EQ(images::SerialByMinfo(paths[1]), "CAFE1002");
  EXPECT_EQ(images::SerialByMinfo(paths[2]), "CAFE1003");
}

// On a terminal the screen is drawn as always; typed keys come first, the keyboard the rest.
TEST(TypedKeysOnATerminal, TypedKeysComeFirstAndTheKeyboardGivesTheRest) {
  images::ScratchFolder folder;
  const std::string image = images::MakeVolume(folder, "c.img", 32, 0x12AB34CD, 65536);
  TerminalSession session({"--drive", "C=" + image, "--type", "cy1a2b"});
  ASSERT_TRUE(session.WaitFor("Enter an 8 Digit Hexadecimal Serial number"));
  ASSERT_TRUE(session.WaitFor("1A2B"));
  EXPECT_EQ(session.Screen()[10], "1A2B");
  session.Type("3c4d");
  EXPECT_TRUE(session.WaitFor(Changed));
  EXPECT_EQ(session.WaitForExit(), 0);
  EXPECT_EQ(session.Screen()[0], "Tarnivel By Vostrel...");
  EXPECT_EQ(images::SerialByMinfo(image), "1A2B3C4D");
}

TEST(TypedKeysOnATerminal, AllKeysTypedAheadNeedNoKeyboard) {
  images::ScratchFolder folder;
  const std::string image = images::MakeVolume(folder, "c.img", 32, 0x12AB34CD, 65536);
  TerminalSession session({"--drive", "C=" + image, "--type", "cy1a2b3c4d"});
  EXPECT_TRUE(session.WaitFor(Changed));
  EXPECT_EQ(session.WaitForExit(), 0);
  // The screen was drawn on the terminal: it was cleared, and nothing went to standard output.
  EXPECT_NE(session.RawOutput().find("\x1b["), std::string::npos);
  EXPECT_EQ(session.UsedScreen(),
            Then(Then(Opening, {"", "Enter an 8 Digit Hexadecimal Serial number"}), {"1A2B3C4D", "", Changed}));
  EXPECT_EQ(images::SerialByMinfo(image), "1A2B3C4D");
}

}  // namespace
