// SPDX-License-Identifier: MIT
// A holder that comes to a loop device after the drive was shown: while the question waits,
// after the look at the processes begun with the show has ended; once the loop devices are
// listed, as the watch on what reaches the bytes begins (the look's, or the change's own); while the look at the
// processes is made; or between the first write and the second (each but the first held there by strace). One that
// stays, a file system in user space, a plain opener or a new loop device over the image, is refused, named, and
// nothing of the change is left on the medium; an exclusive opener is kept out by the kernel once the change has the
// device, and refused before; one that only passes by lets the change go ahead.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/linux/disk/descriptor_passing.h"
#include "tests/end_to_end/fuse_mount.h"
#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

enum class Moment { WhileTheQuestionWaits, AsTheWatchBegins, DuringTheCheck, BetweenTheWrites };
enum class Arrival { FuseMount, Opener, LoopDevice, ExclusiveOpener, PassingOpener };

struct MomentCase {
  const char* Name;
  Moment When;
};
struct ArrivalCase {
  const char* Name;
  Arrival What;
};
void PrintTo(const MomentCase& test, std::ostream* out) { *out << test.Name; }
void PrintTo(const ArrivalCase& test, std::ostream* out) { *out << test.Name; }

// A child that opens the device as told, says how that went, and keeps it open until killed
// (or, passing by, closes it and ends at once).
class OpeningChild {
 public:
  OpeningChild(const std::string& path, int flags, bool stays) {
    int ready[2];
    if (pipe(ready) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      const int descriptor = open(path.c_str(), flags);
      const int error = descriptor < 0 ? errno : 0;
      if (!stays && descriptor >= 0) close(descriptor);
      (void)!write(ready[1], &error, sizeof error);
      if (stays && descriptor >= 0) pause();
      _exit(0);
    }
    close(ready[1]);
    if (read(ready[0], &Error, sizeof Error) != sizeof Error) Error = -1;
    close(ready[0]);
    if (!stays) Reap();
  }
  ~OpeningChild() { Reap(); }
  void Reap() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
    Pid = -1;
  }
  pid_t Pid = -1;
  int Error = -1;  // the open's errno, 0 when it opened
};

class ArrivingHolder : public testing::TestWithParam<std::tuple<MomentCase, ArrivalCase>> {};

TEST_P(ArrivingHolder, IsSeenAndNothingOfTheChangeIsLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  const auto& [moment, arrival] = GetParam();
  if (arrival.What == Arrival::FuseMount &&
      (access("/dev/fuse", R_OK | W_OK) != 0 || images::Run("command -v fusefat").ExitCode != 0))
    GTEST_SKIP() << "fusefat or /dev/fuse is missing";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "v.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();

  // strace holds the program for 3 s where the holder comes: the first look at a process's
  // descriptors, on whichever thread makes it, or the entry of the first write.
  TerminalSession::Setting held;
  const bool waiting = moment.When == Moment::WhileTheQuestionWaits;
  const bool inCheck = moment.When == Moment::DuringTheCheck;
  if (inCheck)
    held.Wrapper = {"strace",
                    "-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-P",
                    "/proc/1/fd",
                    "-e",
                    "trace=openat",
                    "-e",
                    "inject=openat:delay_enter=3000000:when=1"};
  if (moment.When == Moment::AsTheWatchBegins)
    held.Wrapper = {"strace",
                    "-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-e",
                    "trace=fanotify_mark",
                    "-e",
                    "inject=fanotify_mark:delay_enter=3000000:when=1"};
  if (moment.When == Moment::BetweenTheWrites)
    held.Wrapper = {
        "strace", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e", "inject=pwrite64:delay_enter=3000000:when=1"};
  TerminalSession session({"--drive", "C=" + device.Path}, held);
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("c");
  ASSERT_TRUE(session.WaitFor("Y/N"));
  const auto stillHeld = [&](int milliseconds) {
    if (moment.When == Moment::AsTheWatchBegins)
      return session.WaitForSystemCallOnAnyThread(SYS_fanotify_mark, milliseconds);
    return inCheck ? session.WaitForOpenOf("/proc/1/fd", milliseconds)
                   : session.WaitForSystemCall(SYS_pwrite64, milliseconds);
  };
  if (waiting) {
    ASSERT_TRUE(session.WaitForOneThread(HolderCheckMilliseconds)) << "what began with the show has not ended";
  } else {
    session.Type("y12ab34cd");
    ASSERT_TRUE(stillHeld(HolderCheckMilliseconds))
        << "the program is not held where the holder is to come: " << ReasonLine(session);
  }

  std::unique_ptr<FuseMount> mount;
  std::unique_ptr<OpeningChild> child;
  std::unique_ptr<images::LoopDevice> second;
  std::string reason;
  bool refused = true;
  switch (arrival.What) {
    case Arrival::FuseMount: {
      mount = std::make_unique<FuseMount>(folder, "fusefat -o rw+", device.Path);
      ASSERT_EQ(mount->Problem, "") << "cannot mount with FUSE here";
      struct stat node;
      ASSERT_EQ(stat(device.Path.c_str(), &node), 0);
      const pid_t daemon = OpenerOf(node, "fusefat");
      ASSERT_NE(daemon, 0) << "fusefat does not hold the device";
      reason = "busy: " + device.Path + " is open in another program (pid " + std::to_string(daemon) + ", fusefat)";
      break;
    }
    case Arrival::Opener:
      child = std::make_unique<OpeningChild>(device.Path, O_RDONLY, true);
      ASSERT_EQ(child->Error, 0);
      reason = "busy: " + device.Path + " is open in another program (pid " + std::to_string(child->Pid) + ", " +
               CommandOf(child->Pid) + ")";
      break;
    case Arrival::LoopDevice:
      second = std::make_unique<images::LoopDevice>(path);
      ASSERT_EQ(second->Problem(), "");
      reason = "busy: " + second->Path + " reaches the same bytes";
      break;
    case Arrival::ExclusiveOpener: {
      // Held where the look begun with the show looks, the change may not have the device yet:
      // it comes once the change has it.
      struct stat node;
      ASSERT_EQ(stat(device.Path.c_str(), &node), 0);
      if (!waiting) {
        ASSERT_TRUE(session.WaitForWritableOpensOf(node.st_rdev, 2, HolderCheckMilliseconds))
            << "the change does not hold the device exclusively";
      }
      child = std::make_unique<OpeningChild>(device.Path, O_RDWR | O_EXCL, true);
      if (waiting) {
        ASSERT_EQ(child->Error, 0) << "the device is held while the question waits";
        reason = "busy: " + device.Path + " is open in another program (pid " + std::to_string(child->Pid) + ", " +
                 CommandOf(child->Pid) + ")";
        break;
      }
      EXPECT_EQ(child->Error, EBUSY) << "an exclusive opener came in during the change";
      refused = false;
      break;
    }
    case Arrival::PassingOpener:
      child = std::make_unique<OpeningChild>(device.Path, O_RDONLY, false);
      ASSERT_EQ(child->Error, 0);
      refused = false;
      break;
  }
  // Otherwise the holder came after the moment, and this run shows nothing.
  if (waiting) {
    session.Type("y12ab34cd");
  } else {
    ASSERT_TRUE(stillHeld(100)) << "the holder took longer to come than the program was held";
  }

  EXPECT_EQ(session.WaitForExit(HolderCheckMilliseconds), refused ? 1 : 0) << ReasonLine(session);
  const std::vector<uint8_t> after = images::ReadFile(path);
  if (refused) {
    EXPECT_EQ(session.Screen()[12], "Your drives serial could not be changed.");
    EXPECT_EQ(ReasonLine(session), "volser: C: " + reason);
    // fusefat marks the volume in use in its FATs while it has it: only the boot sector and its
    // backup are ours to judge there; anywhere else, every byte.
    std::vector<size_t> changed = images::Differences(before, after);
    if (arrival.What == Arrival::FuseMount)
      changed.erase(std::remove_if(changed.begin(), changed.end(), [](size_t at) { return at >= 7 * 512; }),
                    changed.end());
    EXPECT_EQ(changed, std::vector<size_t>{}) << "a copy of the serial was left changed";
  } else {
    EXPECT_EQ(session.Screen()[12], "Your drives serial has been succesfully changed.");
    EXPECT_EQ(images::Differences(before, after),
              (std::vector<size_t>{0x43, 0x44, 0x45, 0x46, 0xC43, 0xC44, 0xC45, 0xC46}));
  }
  mount.reset();
  child.reset();
  const images::CommandResult fsck = images::CheckByFsck(path);
  EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
}

INSTANTIATE_TEST_SUITE_P(Arrivals, ArrivingHolder,
                         testing::Combine(testing::Values(MomentCase{"WhileTheQuestionWaits",
                                                                     Moment::WhileTheQuestionWaits},
                                                          MomentCase{"AsTheWatchBegins", Moment::AsTheWatchBegins},
                                                          MomentCase{"DuringTheCheck", Moment::DuringTheCheck},
                                                          MomentCase{"BetweenTheWrites", Moment::BetweenTheWrites}),
                                          testing::Values(ArrivalCase{"FuseMount", Arrival::FuseMount},
                                                          ArrivalCase{"Opener", Arrival::Opener},
                                                          ArrivalCase{"LoopDevice", Arrival::LoopDevice},
                                                          ArrivalCase{"ExclusiveOpener", Arrival::ExclusiveOpener},
                                                          ArrivalCase{"PassingOpener", Arrival::PassingOpener})),
                         [](const testing::TestParamInfo<std::tuple<MomentCase, ArrivalCase>>& info) {
                           return std::string(std::get<0>(info.param).Name) + std::get<1>(info.param).Name;
                         });

}  // namespace

// An image whose name as the kernel gives it for its loop device leads nowhere: that name was
// unlinked while another link stays, or it holds a line break. A program that opens the image
// by a name that does lead to it, after the look begun with the show has ended, opens no name
// the look watched: it is a holder all the same, and refused.
TEST(ArrivingHolderByAnotherName, OfTheImageAfterTheLookBegunWithTheShowIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  struct NameCase {
    const char* Name;
    const char* Attached;  // the name the loop device is attached by
    bool Unlinked;         // that name removed once attached, the image kept by "other.img"
  };
  for (const NameCase test : {NameCase{"the name unlinked, another link kept", "v.img", true},
                              NameCase{"a line break in the name", "v\nw.img", false}}) {
    SCOPED_TRACE(test.Name);
    images::ScratchFolder folder;
    const std::string made = images::MakeVolume(folder, "made.img", 32, 0x5A5A5A5A, 40960);
    const std::string attached = folder.Path(test.Attached), other = folder.Path("other.img");
    ASSERT_EQ(rename(made.c_str(), attached.c_str()), 0);
    ASSERT_EQ(link(attached.c_str(), other.c_str()), 0);
    const std::vector<uint8_t> before = images::ReadFile(other);
    images::LoopDevice device(attached);
    if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
    if (test.Unlinked) {
      ASSERT_EQ(unlink(attached.c_str()), 0);
    }
    // The name the reason gives: the kernel's, a line break in it written as a C escape.
    std::string named = attached;
    if (const size_t at = named.find('\n'); at != std::string::npos) named.replace(at, 1, "\\n");
    if (test.Unlinked) named += " (deleted)";

    TerminalSession session({"--drive", "C=" + device.Path});
    ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
    session.Type("c");
    ASSERT_TRUE(session.WaitFor("Y/N"));
    ASSERT_TRUE(session.WaitForOneThread(HolderCheckMilliseconds)) << "what began with the show has not ended";
    OpeningChild child(other, O_RDWR, true);
    ASSERT_EQ(child.Error, 0);
    session.Type("y12ab34cd");
    EXPECT_EQ(session.WaitForExit(HolderCheckMilliseconds), 1) << "changed under a holder of the image";
    EXPECT_EQ(ReasonLine(session), "volser: C: busy: " + named + " is open in another program (pid " +
                                       std::to_string(child.Pid) + ", " + CommandOf(child.Pid) + ")");
    EXPECT_EQ(images::Differences(before, images::ReadFile(other)), std::vector<size_t>{})
        << "a copy of the serial was left changed";
    child.Reap();
    const images::CommandResult fsck = images::CheckByFsck(other);
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
  }
}

// A loop device stacked on ours through a node of its own outside /dev opens no name the look
// watched. Attached while the question waits, once the look begun with the show has ended, it is
// found all the same, and refused: what reaches the bytes is listed again, since a device came.
TEST(ArrivingHolderByAnotherName, ALoopDeviceStackedOnOursThroughANodeOutsideDevIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "v.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  struct stat node;
  ASSERT_EQ(stat(device.Path.c_str(), &node), 0);
  const std::string alien = folder.Path("alien");
  ASSERT_EQ(mknod(alien.c_str(), S_IFBLK | 0600, node.st_rdev), 0);

  TerminalSession session({"--drive", "C=" + device.Path});
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("c");
  ASSERT_TRUE(session.WaitFor("Y/N"));
  ASSERT_TRUE(session.WaitForOneThread(HolderCheckMilliseconds)) << "what began with the show has not ended";
  images::LoopDevice stacked(alien);
  ASSERT_FALSE(stacked.Path.empty()) << "cannot stack a loop device here";
  session.Type("y12ab34cd");
  EXPECT_EQ(session.WaitForExit(HolderCheckMilliseconds), 1) << "changed under a loop device over its bytes";
  EXPECT_EQ(ReasonLine(session), "volser: C: busy: " + stacked.Path + " reaches the same bytes");
  EXPECT_EQ(images::Differences(before, images::ReadFile(path)), std::vector<size_t>{})
      << "a copy of the serial was left changed";
}

// A loop device that mapped another image when the drive was shown, detached and attached again
// while the question waits to the same name, which now leads to our image (a hard link put in
// the old file's place): its backing file's name is what it was, its file is ours, and it reaches
// the same bytes as any loop device attached over the image.
TEST(ArrivingHolderByAnotherName, ALoopDeviceAttachedAgainByItsOldFilesNameToOurImageIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "v.img", 32, 0x5A5A5A5A, 40960);
  const std::string other = images::MakeVolume(folder, "other.img", 32, 0x3C3C3C3C, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  images::LoopDevice another(other);
  if (!another.Problem().empty()) GTEST_SKIP() << another.Problem();

  TerminalSession session({"--drive", "C=" + device.Path});
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("c");
  ASSERT_TRUE(session.WaitFor("Y/N"));
  ASSERT_TRUE(session.WaitForOneThread(HolderCheckMilliseconds)) << "what began with the show has not ended";
  ASSERT_EQ(unlink(other.c_str()), 0);
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  // The same device number again: no other test may take it between the two.
  const images::CommandResult reattached =
      images::Run("flock /tmp/volser-tests-losetup.lock sh -c 'losetup -d " + another.Path + " && losetup " +
                  another.Path + " " + other + "'");
  ASSERT_EQ(reattached.ExitCode, 0) << reattached.Output;
  struct stat ours, behind;
  ASSERT_EQ(stat(path.c_str(), &ours), 0);
  ASSERT_EQ(stat(other.c_str(), &behind), 0);
  ASSERT_EQ(behind.st_ino, ours.st_ino) << "the old name does not lead to our image";
  session.Type("y12ab34cd");
  EXPECT_EQ(session.WaitForExit(HolderCheckMilliseconds), 1) << "changed under a loop device over its bytes";
  EXPECT_EQ(ReasonLine(session), "volser: C: busy: " + another.Path + " reaches the same bytes");
  EXPECT_EQ(images::Differences(before, images::ReadFile(path)), std::vector<size_t>{})
      << "a copy of the serial was left changed";
}

namespace {}  // namespace

// A lock taken on the image behind a loop device after the look begun with the show has ended,
// through a descriptor that was on its way over a socket while the look was made: taking it
// opens nothing, and a program that writes under a lock is a holder all the same.
TEST(ArrivingLock, OnTheImageThroughADescriptorHandedOverAfterTheLookIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  const struct {
    const char* Name;
    bool WholeFile;
  } cases[] = {{"a whole-file lock", true}, {"a byte-range lock of its open file, as QEMU takes", false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    images::ScratchFolder folder;
    const std::string path = images::MakeVolume(folder, "q.img", 32, 0x5A5A5A5A, 40960);
    const std::vector<uint8_t> before = images::ReadFile(path);
    images::LoopDevice device(path);
    if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int sent = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(sent, 0);
    ASSERT_TRUE(SendDescriptor(ends[0], sent));
    close(sent);

    TerminalSession session({"--drive", "C=" + device.Path});
    ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
    session.Type("c");
    ASSERT_TRUE(session.WaitFor("Y/N"));
    ASSERT_TRUE(session.WaitForOneThread(HolderCheckMilliseconds)) << "what began with the show has not ended";
    const int taken = ReceiveDescriptor(ends[1]);
    ASSERT_GE(taken, 0);
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 100;
    lock.l_len = 1;
    ASSERT_EQ(test.WholeFile ? flock(taken, LOCK_EX) : fcntl(taken, F_OFD_SETLK, &lock), 0);
    session.Type("y12ab34cd");
    EXPECT_EQ(session.WaitForExit(HolderCheckMilliseconds), 1) << "changed under the lock";
    EXPECT_EQ(ReasonLine(session), "volser: C: busy: another program holds a lock on " + path +
                                       ", the image behind it (pid " + std::to_string(getpid()) + ", " +
                                       CommandOf(getpid()) + ")");
    close(taken);
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(images::Differences(before, images::ReadFile(path)), std::vector<size_t>{})
        << "a copy of the serial was left changed";
    const images::CommandResult fsck = images::CheckByFsck(path);
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
  }
}
