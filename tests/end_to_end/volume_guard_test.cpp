// SPDX-License-Identifier: MIT
// The answer is never false: the volume changed is the one the OS would mount and the one the
// user was shown, nobody else is using it, and a break or a signal never leaves it half-changed.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

const char Changed[] = "Your drives serial has been succesfully changed.";
const char NotChanged[] = "Your drives serial could not be changed.";
const std::vector<size_t> Fat32Serials = {0x43, 0x44, 0x45, 0x46, 0xC43, 0xC44, 0xC45, 0xC46};

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// True when some screen row holds the text.
bool ScreenHas(const TerminalSession& session, const std::string& text) {
  for (const std::string& line : session.Screen())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// A 64 MiB image that mkfs.fat made a FAT32 volume of as a whole, then given a partition table
// whose partition at 1 MiB holds a volume of its own: the stale one must not be taken.
std::string MakeStaleWholeDisk(const images::ScratchFolder& folder, const std::string& table) {
  const std::string path = images::MakeVolume(folder, table + ".img", 32, 0x0BAD0BAD, 65536);
  const std::string layout = "label: " + table + "\\nstart=2048, size=100000" +
                             (table == "gpt" ? ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : ", type=c") + "\\n";
  EXPECT_EQ(images::Run("printf '" + layout + "' | sfdisk -q --wipe never " + Quoted(path)).ExitCode, 0);
  EXPECT_EQ(images::Run("mkfs.fat -F 32 -i 600DF00D --offset 2048 " + Quoted(path) + " 50000").ExitCode, 0);
  return path;
}

TEST(PartitionTable, TakesPrecedenceOverAStaleWholeDiskVolume) {
  for (const std::string table : {"gpt", "dos"}) {
    SCOPED_TRACE(table);
    images::ScratchFolder folder;
    const std::string path = MakeStaleWholeDisk(folder, table);
    const std::vector<uint8_t> before = images::ReadFile(path);
    TerminalSession session({"--drive", "C=" + path});
    ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
    session.Type("cy");
    ASSERT_TRUE(session.WaitFor("Enter an 8 Digit"));
    EXPECT_EQ(session.Screen()[6], "Your C:\\ Drive's Serial is:- 600DF00D");
    session.Type("12ab34cd");
    EXPECT_EQ(session.WaitForExit(), 0);
    const std::vector<size_t> changed = images::Differences(before, images::ReadFile(path));
    ASSERT_EQ(changed.size(), 8u);
    EXPECT_EQ(changed.front(), 1024u * 1024 + 0x43) << "nothing in the table's sector moves";
    EXPECT_EQ(images::SerialByBlkid(path, 1024 * 1024), "12AB-34CD");
  }
}

// Whether someone else holds a flock on the file: ours is refused. Taken for a moment, if free.
bool LockedByAnother(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY);
  const bool locked = flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(descriptor);
  return locked;
}

// Holds an exclusive flock on the image while it lives, as another program would.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    Process = fork();
    if (Process == 0) {
      setpgid(0, 0);  // flock's own child holds the lock too: the group goes as one
      execl("/bin/sh", "sh", "-c", ("exec flock -x " + Quoted(path) + " sleep 30").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(Process, Process);
    for (int waited = 0; waited < 10000 && !LockedByAnother(path); waited += 10) usleep(10 * 1000);
  }
  ~LockHolder() {
    kill(-Process, SIGKILL);
    waitpid(Process, nullptr, 0);
  }
  pid_t Process;
};

// A FAT32 image that another program holds an exclusive flock on, and what it held at the start.
struct ImageLockedByAnother {
  images::ScratchFolder Folder;
  const std::string Path = images::MakeVolume(Folder, "c.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> Before = images::ReadFile(Path);
  LockHolder Holder{Path};
  bool Untouched() const { return images::Differences(Before, images::ReadFile(Path)).empty(); }
};

struct LockWaitBreak {
  const char* Name;
  bool ByKeyboard;  // Ctrl-C typed, or SIGINT sent
};

// Name the case in test output rather than dumping its bytes.
void PrintTo(const LockWaitBreak& test, std::ostream* out) { *out << test.Name; }

class BreakDuringTheLockWait : public testing::TestWithParam<LockWaitBreak> {};

TEST_P(BreakDuringTheLockWait, WritesNothingAndEndsWithCaretC) {
  ImageLockedByAnother image;
  ASSERT_TRUE(LockedByAnother(image.Path));
  TerminalSession session({"--drive", "C=" + image.Path});
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("cy12345678");
  ASSERT_TRUE(session.WaitFor("12345678"));
  // The wait for the lock sleeps between its tries, and nothing else of the change sleeps.
  ASSERT_TRUE(session.WaitForSystemCall(SYS_clock_nanosleep)) << "not waiting for the lock";
  if (GetParam().ByKeyboard) {
    session.Type(keys::CtrlC);
  } else {
    kill(session.Process(), SIGINT);
  }
  // Acted on at once, well inside the 5 s the wait would last; missed, it would end with 1.
  EXPECT_EQ(session.WaitForExit(3000), 255);
  EXPECT_EQ(session.Screen()[11], "^C");
  kill(-image.Holder.Process, SIGKILL);
  usleep(200 * 1000);
  EXPECT_TRUE(image.Untouched()) << "the image must be as it was";
  EXPECT_EQ(session.UnreadInput(), "") << "no Ctrl-C left over for the shell";
}

INSTANTIATE_TEST_SUITE_P(Breaks, BreakDuringTheLockWait,
                         testing::Values(LockWaitBreak{"Signal", false}, LockWaitBreak{"Keyboard", true}),
                         [](const testing::TestParamInfo<LockWaitBreak>& info) { return info.param.Name; });

// A lock held past the wait is another program's: the reason names it from /proc/locks.
TEST(VolumeInUse, ALockHeldPastTheWaitIsRefusedNamingItsHolder) {
  ImageLockedByAnother image;
  ASSERT_TRUE(LockedByAnother(image.Path));
  TerminalSession session({"--drive", "C=" + image.Path});
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("cy12345678");
  EXPECT_EQ(session.WaitForExit(10000), 1);
  EXPECT_EQ(session.Screen()[12], NotChanged);
  EXPECT_TRUE(
      ScreenHas(session, "stayed locked by another program (pid " + std::to_string(image.Holder.Process) + ")"));
  EXPECT_TRUE(image.Untouched()) << "the image must be as it was";
}

// A slow flush: the signal comes while the change waits for the device.
TEST(TerminatingSignal, DuringASlowFlushStillEndsWithTheClosingLine) {
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
  TerminalSession::Setting setting;
  setting.Wrapper = {
      "strace", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync", "-e", "inject=fdatasync:delay_enter=3000000:when=1"};
  TerminalSession session({"--drive", "C=" + path}, setting);
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("cy1234abcd");
  ASSERT_TRUE(session.WaitForSystemCall(SYS_fdatasync));
  // Sent straight to the program: a pkill that reads every process first could come after the
  // flush, on a busy machine.
  const pid_t program = session.Program();
  ASSERT_GT(program, 0);
  ASSERT_EQ(kill(program, SIGTERM), 0);
  ASSERT_TRUE(session.WaitForSystemCall(SYS_fdatasync, 100)) << "the flush was over before the signal came";
  EXPECT_EQ(session.WaitForExit(5000), -SIGTERM);
  EXPECT_EQ(session.Screen()[12], Changed);
  EXPECT_EQ(images::SerialByMinfo(path), "1234ABCD");
  EXPECT_EQ(images::CheckByFsck(path).ExitCode, 0);
}

TEST(ReplacedImage, BetweenTheDisplayAndTheChangeIsRefused) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 16, 0x5A5A5A5A, 16384);
  // Same size, label and type: only the volume's identity differs.
  const std::string other = images::MakeVolume(folder, "other.img", 16, 0x77777777, 16384);
  TerminalSession session({"--drive", "C=" + path});
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("c");
  ASSERT_TRUE(session.WaitFor("Y/N"));
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  const std::vector<uint8_t> swapped = images::ReadFile(path);
  session.Type("y12ab34cd");
  EXPECT_EQ(session.WaitForExit(), 1);
  EXPECT_EQ(session.Screen()[12], NotChanged);
  EXPECT_TRUE(ScreenHas(session, "volser: C: ")) << "the reason follows the conversation";
  EXPECT_TRUE(images::Differences(swapped, images::ReadFile(path)).empty()) << "what is there now must not be written";
}

// Another program holding the image the way QEMU does: OFD read locks on bytes of its own.
TEST(VolumeInUse, AnImageWithAnotherProgramsLocksIsRefused) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  struct LockCase {
    const char* Name;
    int Command;
    short Type;
  };
  for (const LockCase test :
       {LockCase{"OFD read lock, as QEMU", F_OFD_SETLK, F_RDLCK}, LockCase{"POSIX write lock", F_SETLK, F_WRLCK}}) {
    SCOPED_TRACE(test.Name);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      const int descriptor = open(path.c_str(), O_RDWR);
      struct flock lock = {};
      lock.l_type = test.Type;
      lock.l_whence = SEEK_SET;
      lock.l_start = 100;
      lock.l_len = 1;
      if (fcntl(descriptor, test.Command, &lock) != 0) _exit(1);
      (void)!write(ready[1], "x", 1);
      pause();
      _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the lock was not taken";
    close(ready[0]);
    close(ready[1]);
    const ChangeOutcome outcome = RunChange({"--drive", "C=" + path});
    EXPECT_EQ(outcome.ExitCode, 1);
    EXPECT_EQ(outcome.Screen[12], NotChanged);
    // An open file description's lock belongs to no process: only a POSIX lock names its pid.
    EXPECT_EQ(outcome.Reason, std::string("volser: C: busy: another program holds a lock on the image") +
                                  (test.Command == F_SETLK ? " (pid " + std::to_string(holder) + ")" : ""));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(images::Differences(before, images::ReadFile(path)).empty()) << "the image must be as it was";
  }
}

// The first run's read-back of its change is slowed; the second starts its change meanwhile. The
// read-back belongs to the change it checks: the second waits, and neither answer is false.
TEST(ConcurrentChanges, TheSecondWaitsUntilTheFirstHasReadItsChangeBack) {
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
  TerminalSession::Setting slowed;
  // The eighth read is the check after the change: sector 0 at the start, the shown serial, the
  // change's fresh read, its boot sector and backup, and the two read-backs come first.
  slowed.Wrapper = {"strace", "-qq",           "-o", "/dev/null",
                    "-e",     "trace=pread64", "-e", "inject=pread64:delay_enter=1500000:when=8"};
  TerminalSession first({"--drive", "C=" + path}, slowed);
  ASSERT_TRUE(first.WaitFor("Enter the drive letter"));
  first.Type("cy11111111");
  ASSERT_TRUE(first.WaitFor("11111111"));
  // Any read after the digits is the change's own, made holding the lock.
  ASSERT_TRUE(first.WaitForSystemCall(SYS_pread64)) << "the first is not inside its change";
  TerminalSession second({"--drive", "C=" + path});
  ASSERT_TRUE(second.WaitFor("Enter the drive letter"));
  second.Type("cy22222222");
  EXPECT_EQ(first.WaitForExit(10000), 0);
  EXPECT_EQ(first.Screen()[12], Changed);
  EXPECT_EQ(second.WaitForExit(10000), 0);
  EXPECT_EQ(images::SerialByMinfo(path), "22222222");
  EXPECT_EQ(images::CheckByFsck(path).ExitCode, 0);
}

TEST(ConcurrentChanges, TwoRunsOnOneImageAnswerWhatTheDiskShows) {
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> original = images::ReadFile(path);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TerminalSession first({"--drive", "C=" + path});
    TerminalSession second({"--drive", "C=" + path});
    first.Type("cy11111111");
    second.Type("cy22222222");
    const int firstExit = first.WaitForExit();
    const int secondExit = second.WaitForExit();
    ASSERT_TRUE((firstExit == 0 || firstExit == 1) && (secondExit == 0 || secondExit == 1))
        << firstExit << " " << secondExit << "\n"
        << first.RawOutput() << "\n"
        << second.RawOutput();
    // The serial the disk holds is the one of a run that said it changed it; a run that said
    // it did not change it left no trace of its own.
    const std::string serial = images::SerialByMinfo(path);
    EXPECT_TRUE((serial == "11111111" && firstExit == 0) || (serial == "22222222" && secondExit == 0)) << serial;
    const images::CommandResult fsck = images::CheckByFsck(path);
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
    EXPECT_EQ(images::Differences(original, images::ReadFile(path)), Fat32Serials);
  }
}

}  // namespace
