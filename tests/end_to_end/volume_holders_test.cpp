// SPDX-License-Identifier: MIT
// Whoever else has the bytes of a volume open: a file system in user space over the image or
// the device, a loop device stacked on ours, an emulator's locks reached through a loop device.
// A change written under any of them is lost, or corrupts the volume, when that holder writes
// its own copy back; and a second volser changing the same device waits its turn.
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "platform/linux/disk/descriptor_passing.h"
#include "tests/end_to_end/fuse_mount.h"
#include "tests/end_to_end/holder_process.h"
#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

const char NotChanged[] = "Your drives serial could not be changed.";

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

ChangeOutcome ChangeDrive(const std::string& path) { return RunChange({"--drive", "C=" + path}); }

// The change refused, the opener of what was held named, and the image as it was.
void ExpectRefusedFor(const ChangeOutcome& outcome, const std::string& held, pid_t opener, const std::string& command,
                      const std::string& image, const std::vector<uint8_t>& before) {
  EXPECT_EQ(outcome.ExitCode, 1) << "changed under a holder of " << held;
  EXPECT_EQ(outcome.Reason, "volser: C: busy: " + held + " is open in another program (pid " + std::to_string(opener) +
                                ", " + command + ")");
  EXPECT_TRUE(images::Differences(before, images::ReadFile(image)).empty()) << "the image must be as it was";
}

// Why this user cannot make a FUSE mount here, or "" where it can: /dev/fuse may be missing, or
// there and closed to an ordinary user (mode 0600, root's).
std::string WhyNoFuse() {
  struct stat status;
  if (stat("/dev/fuse", &status) != 0) return "no /dev/fuse on this machine";
  if (access("/dev/fuse", R_OK | W_OK) == 0) return "";
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return std::string("/dev/fuse (mode ") + mode + ", owner uid " + std::to_string(status.st_uid) +
         ") is not open to this user (uid " + std::to_string(geteuid()) + ") for reading and writing";
}

TEST(VolumeHolders, AnImageOpenedByAFuseFileSystemIsRefusedNamingItsHolder) {
  if (const std::string why = WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  struct HolderCase {
    const char* Name;
    const char* Tool;
    const char* Command;
  };
  for (const HolderCase test : {HolderCase{"NTFS by ntfs-3g", "ntfs-3g", "ntfs-3g"},
                                HolderCase{"FAT by fusefat", "fusefat", "fusefat -o rw+"}}) {
    SCOPED_TRACE(test.Name);
    if (images::Run(std::string("command -v ") + test.Tool).ExitCode != 0) {
      ADD_FAILURE() << test.Tool << " is not installed";
      continue;
    }
    images::ScratchFolder folder;
    const std::string path = std::string(test.Tool) == "ntfs-3g"
                                 ? images::MakeNtfsVolume(folder, "v.img", 16384, 0)
                                 : images::MakeVolume(folder, "v.img", 16, 0x5A5A5A5A, 16384);
    FuseMount mount(folder, test.Command, path);
    if (!mount.Problem.empty()) GTEST_SKIP() << "cannot mount with FUSE here: " << mount.Problem;
    const std::vector<uint8_t> mounted = images::ReadFile(path);
    struct stat image;
    ASSERT_EQ(stat(path.c_str(), &image), 0);
    const pid_t daemon = OpenerOf(image);
    ASSERT_NE(daemon, 0) << "the FUSE daemon does not hold the image";
    const ChangeOutcome outcome = ChangeDrive(path);
    EXPECT_EQ(outcome.ExitCode, 1);
    EXPECT_EQ(outcome.Reason, "volser: C: busy: another program has the image open (pid " + std::to_string(daemon) +
                                  ", " + test.Tool + ")");
    EXPECT_TRUE(images::Differences(mounted, images::ReadFile(path)).empty()) << "nothing written under the mount";
    mount.Unmount();
    if (std::string(test.Tool) == "ntfs-3g") {
      EXPECT_EQ(images::CheckWith("ntfsfix -n", path).ExitCode, 0);
    } else {
      EXPECT_EQ(images::SerialByBlkid(path), "5A5A-5A5A");
      EXPECT_EQ(images::CheckByFsck(path).ExitCode, 0);
    }
    EXPECT_EQ(ChangeDrive(path).ExitCode, 0) << "unmounted, the image is free again";
  }
}

TEST(VolumeHolders, ABlockDeviceOpenedByAFuseFileSystemIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (const std::string why = WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "v.img", 16, 0x5A5A5A5A, 16384);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  // fusefat opens the device without O_EXCL, and its mount's source names no device.
  FuseMount mount(folder, "fusefat -o rw+", device.Path);
  if (!mount.Problem.empty()) GTEST_SKIP() << "cannot mount with FUSE here: " << mount.Problem;
  const std::vector<uint8_t> mounted = images::ReadFile(path);
  struct stat node;
  ASSERT_EQ(stat(device.Path.c_str(), &node), 0);
  const pid_t daemon = OpenerOf(node);
  ASSERT_NE(daemon, 0) << "fusefat does not hold the device";
  ExpectRefusedFor(ChangeDrive(device.Path), device.Path, daemon, "fusefat", path, mounted);
}

TEST(VolumeHolders, ALoopDeviceStackedOnOursAndMountedIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (const std::string why = WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  if (images::Run("command -v mount.exfat-fuse").ExitCode != 0) GTEST_SKIP() << "mount.exfat-fuse is not installed";
  images::ScratchFolder folder;
  const std::string path = images::MakeExfatVolume(folder, "s.img", 16384, 512);
  images::LoopDevice lower(path);
  if (!lower.Problem().empty()) GTEST_SKIP() << lower.Problem();
  images::LoopDevice upper(lower.Path);
  if (!upper.Problem().empty()) GTEST_SKIP() << upper.Problem();
  const std::string serialBefore = images::SerialByBlkid(path);
  {
    FuseMount mount(folder, "mount.exfat-fuse", upper.Path);
    if (!mount.Problem.empty()) GTEST_SKIP() << "cannot mount with FUSE here: " << mount.Problem;
    const ChangeOutcome outcome = ChangeDrive(lower.Path);
    EXPECT_EQ(outcome.ExitCode, 1);
    EXPECT_EQ(outcome.Reason, "volser: C: mounted: " + upper.Path + " is mounted on " + mount.Point +
                                  "; unmount it first: udisksctl unmount -b " + upper.Path)
        << "names the stacked device";
  }
  // The driver wrote its own boot region back at unmount: it must still be the whole old one.
  const images::CommandResult check = images::CheckWith("fsck.exfat -n", path);
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
  EXPECT_EQ(images::SerialByBlkid(path), serialBefore);
}

// Whatever the run leaves to end after it (the watch on opens is given back by a process of its
// own), none of it holds the device: a program that claims it once volser has exited gets it.
// The program under strace, following its threads and children, stopped only at the calls the
// expressions name ("trace=...", "inject=..."), with nothing written out.
TerminalSession::Setting UnderStrace(const std::vector<std::string>& expressions) {
  TerminalSession::Setting setting;
  setting.Wrapper = {"strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null"};
  for (const std::string& expression : expressions) {
    setting.Wrapper.push_back("-e");
    setting.Wrapper.push_back(expression);
  }
  return setting;
}

TEST(VolumeHolders, OnceAChangeOfALoopDeviceIsOverNothingOfTheRunHoldsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "ended.img", 32, 0x5A5A5A5A, 40960);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  const ChangeOutcome outcome = ChangeDrive(device.Path);
  ASSERT_EQ(outcome.ExitCode, 0) << outcome.Reason;
  const int claimed = open(device.Path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
  EXPECT_GE(claimed, 0) << "the device is still claimed: " << strerror(errno);
  if (claimed >= 0) close(claimed);
  struct stat node;
  ASSERT_EQ(stat(device.Path.c_str(), &node), 0);
  EXPECT_EQ(OpenerOf(node), 0) << "a process still has the device open";
  EXPECT_EQ(images::SerialByBlkid(device.Path), "12AB-34CD");
}

// The process the run leaves to give back its watch holds copies of the run's descriptors, the
// device's among them, until it has closed them, and the look at the processes goes on without
// waiting for it: it is the run's own, never another program that has the device. Here strace
// holds the watch back until the change has the device, and then the child's first close for a
// second, far longer than the look's five looks at a lasting opener.
TEST(VolumeHolders, TheRunsOwnChildStillLettingGoOfItsDescriptorsIsNotTakenForAnotherProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "slow.img", 32, 0x5A5A5A5A, 40960);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  const TerminalSession::Setting slow =
      UnderStrace({"trace=close_range,fanotify_init", "inject=close_range:error=ENOSYS:delay_enter=1000000",
                   "inject=fanotify_init:delay_enter=500000"});
  TerminalSession session({"--drive", "C=" + device.Path}, slow);
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("cy12ab34cd");
  EXPECT_EQ(session.WaitForExit(HolderCheckMilliseconds), 0) << ReasonLine(session);
  EXPECT_EQ(images::SerialByBlkid(device.Path), "12AB-34CD");
}

// However the run ends after the show, answered no or broken off, nothing of it holds the device
// once it has gone: a run's own child still holding its copy of the device would be taken by the
// next run's look, or anyone's, for another program that has it. Here strace holds that child's
// first close back a second, far longer than a run takes to end.
TEST(VolumeHolders, OnceARunHasEndedWithoutAChangeNothingOfItHoldsTheDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  struct EndCase {
    const char* Name;
    const char* Keys;
    int ExitCode;
  };
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "left.img", 32, 0x5A5A5A5A, 40960);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  struct stat node;
  ASSERT_EQ(stat(device.Path.c_str(), &node), 0);
  for (const EndCase test : {EndCase{"answered no", "n", 0}, EndCase{"broken off", "\x03", 255}}) {
    SCOPED_TRACE(test.Name);
    const TerminalSession::Setting held =
        UnderStrace({"trace=close_range", "inject=close_range:error=ENOSYS:delay_enter=1000000"});
    TerminalSession session({"--drive", "C=" + device.Path}, held);
    ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
    session.Type("c");
    ASSERT_TRUE(session.WaitFor("Y/N"));
    const pid_t program = session.Program();
    ASSERT_GT(program, 0);
    session.Type(test.Keys);
    // The run itself gone (strace waits for the child too before it ends).
    char state = 'S';
    pid_t parent;
    for (int waited = 0; waited < HolderCheckMilliseconds && ReadProcessStatus(program, state, parent) && state != 'Z';
         waited += 10)
      session.WaitFor("\x01never", 10);
    ASSERT_TRUE(!ReadProcessStatus(program, state, parent) || state == 'Z') << "the run did not end";
    EXPECT_EQ(OpenerOf(node), 0) << "a process of the run still has the device open after it has ended";
    EXPECT_EQ(session.WaitForExit(HolderCheckMilliseconds), test.ExitCode);
  }
}

// That child is made as the show begins its look, beside the conversation, and takes none of the
// run's signals before it has put their handling back: one that came in between would run a
// handler of the run's there, which puts the terminal back under the conversation. Here strace
// holds the child at its first call for a second, and a SIGTERM is sent to it meanwhile.
TEST(VolumeHolders, ASignalToTheRunsChildAsItBeginsLeavesTheConversationsTerminalAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "signalled.img", 32, 0x5A5A5A5A, 40960);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  const TerminalSession::Setting held =
      UnderStrace({"trace=close_range", "inject=close_range:error=ENOSYS:delay_enter=1000000"});
  TerminalSession session({"--drive", "C=" + device.Path}, held);
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("c");
  ASSERT_TRUE(session.WaitFor("Y/N"));
  const struct termios conversation = session.ModeNow();
  ASSERT_EQ(conversation.c_lflag & (ICANON | ECHO), 0u) << "the conversation's terminal is not raw";
  const pid_t program = session.Program();
  pid_t child = -1;
  for (int looked = 0; child < 0 && looked < HolderCheckMilliseconds / 10; ++looked) {
    DIR* processes = opendir("/proc");
    ASSERT_NE(processes, nullptr);
    while (const struct dirent* process = readdir(processes)) {
      char state;
      pid_t parent;
      if (isdigit(static_cast<unsigned char>(process->d_name[0])) &&
          ReadProcessStatus(atoi(process->d_name), state, parent) && parent == program)
        child = atoi(process->d_name);
    }
    closedir(processes);
    if (child < 0) session.WaitFor("\x01never", 10);
  }
  ASSERT_GT(child, 0) << "the run made no child to give back its watch";
  ASSERT_EQ(kill(child, SIGTERM), 0);
  // Gone, or a zombie: either way past any handler.
  char state = 'S';
  pid_t parent;
  for (int waited = 0; waited < HolderCheckMilliseconds && ReadProcessStatus(child, state, parent) && state != 'Z';
       waited += 10)
    session.WaitFor("\x01never", 10);
  EXPECT_EQ(session.ModeNow().c_lflag & (ICANON | ECHO), 0u)
      << "the child put the terminal back under the conversation";
  session.Type("n");
  EXPECT_EQ(session.WaitForExit(HolderCheckMilliseconds), 0);
}

// A program holding thousands of descriptors is looked at whole, however its descriptors are
// shared out among the threads that look: the device's among them is found, and its holder
// named, whether it comes first, last, at either end of a share of 1,024, or far past the rest.
TEST(VolumeHolders, AnOpenerAmongThousandsOfItsOwnDescriptorsIsNamedWhereverTheDevicesIs) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t most = limit.rlim_max == RLIM_INFINITY ? 1u << 20 : limit.rlim_max;
  if (most < 4096) GTEST_SKIP() << "descriptors are limited to " << most << " here";
  struct PlaceCase {
    const char* Name;
    int Others;  // descriptors of /dev/null beside the device's
    int Device;  // the device's number
  };
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "crowded.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  for (const PlaceCase test :
       {PlaceCase{"first", 2600, 3}, PlaceCase{"first of the second share", 2600, 1024},
        PlaceCase{"last of the second share", 2600, 2047}, PlaceCase{"last of all", 2600, 2603},
        PlaceCase{"far past the rest", 2600, 4000}, PlaceCase{"a few over one share, the last", 1030, 1033}}) {
    SCOPED_TRACE(test.Name);
    Holder holder([&] {
      const struct rlimit raised = {std::min<rlim_t>(most, 8192), std::min<rlim_t>(most, 8192)};
      if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return false;
      for (int others = 0; others < test.Others; ++others)
        if (open("/dev/null", O_RDONLY) < 0) return false;
      const int opened = open(device.Path.c_str(), O_RDWR);
      if (opened < 0 || opened == test.Device) return opened >= 0;
      return dup2(opened, test.Device) == test.Device && close(opened) == 0;
    });
    ASSERT_TRUE(holder.Ready);
    ExpectRefusedFor(ChangeDrive(device.Path), device.Path, holder.Pid, CommandOf(holder.Pid), path, before);
  }
}

// A file of another user's FUSE mount, made without allow_other, cannot be examined even by
// root (the kernel refuses its stat): that says nothing of the holder's other descriptors, and
// the device's, numbered after it, is still found and its holder named.
TEST(VolumeHolders, AnOpenerIsNamedThoughAnotherOfItsFilesCannotBeExamined) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (const std::string why = WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  if (images::Run("command -v fusefat && command -v setpriv").ExitCode != 0)
    GTEST_SKIP() << "fusefat or setpriv is not installed";
  const uid_t nobody = 65534;
  images::ScratchFolder folder;
  ASSERT_EQ(images::Run("chmod 755 " + folder.Path("")).ExitCode, 0);
  const std::string path = images::MakeVolume(folder, "held.img", 32, 0x5A5A5A5A, 40960);
  const std::string other = images::MakeVolume(folder, "other.img", 16, 0x1234ABCD, 16384);
  const std::vector<uint8_t> before = images::ReadFile(path);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  // Mounted as nobody's (the kernel takes the mount's owner from the real ids), without
  // allow_other: nobody else, root included, may look at its files.
  FuseMount mount(folder, "setpriv --ruid 65534 --rgid 65534 --clear-groups fusefat -o rw+", other);
  if (!mount.Problem.empty()) GTEST_SKIP() << "cannot mount with FUSE here: " << mount.Problem;
  struct stat refused;
  ASSERT_NE(stat(mount.Point.c_str(), &refused), 0) << "root may look at another user's FUSE mount here";
  ASSERT_EQ(errno, EACCES);
  constexpr int DeviceNumber = 100;
  Holder holder([&] {
    const int opened = open(device.Path.c_str(), O_RDWR);
    if (opened < 0 || dup2(opened, DeviceNumber) != DeviceNumber || close(opened) != 0) return false;
    if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0)
      return false;
    const int mounted = open(mount.Point.c_str(), O_RDONLY | O_DIRECTORY);
    return mounted >= 0 && mounted < DeviceNumber;
  });
  ASSERT_TRUE(holder.Ready);
  ExpectRefusedFor(ChangeDrive(device.Path), device.Path, holder.Pid, CommandOf(holder.Pid), path, before);
}

// Root without the capability to look into other users' processes (a container's default, a
// service's) is refused every descriptor of theirs: it cannot tell whether one of them has the
// device, and the change is refused, not made under it.
TEST(VolumeHolders, RootThatMayNotFollowAnotherUsersDescriptorsDoesNotChangeUnderTheirProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (images::Run("command -v setpriv").ExitCode != 0) GTEST_SKIP() << "setpriv is not installed";
  const uid_t nobody = 65534;
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "theirs.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  Holder holder([&] {
    return open(device.Path.c_str(), O_RDWR) >= 0 && setgroups(0, nullptr) == 0 &&
           setresgid(nobody, nobody, nobody) == 0 && setresuid(nobody, nobody, nobody) == 0;
  });
  ASSERT_TRUE(holder.Ready);
  TerminalSession::Setting unable;
  unable.Wrapper = {"setpriv", "--bounding-set", "-sys_ptrace", "--inh-caps", "-sys_ptrace"};
  TerminalSession session({"--drive", "C=" + device.Path}, unable);
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("c");
  ASSERT_TRUE(session.WaitFor("Y/N"));
  session.Type("y12ab34cd");
  EXPECT_EQ(session.WaitForExit(HolderCheckMilliseconds), 1) << "changed under another user's holder";
  EXPECT_EQ(ReasonLine(session),
            "volser: C: busy: cannot tell whether another user's program has the device open (following their files "
            "needs CAP_SYS_PTRACE): run it with it");
  EXPECT_TRUE(images::Differences(before, images::ReadFile(path)).empty()) << "the image must be as it was";
}

// A program whose first thread has ended while its others go on keeps its descriptors, though
// the first thread's folder of them in /proc lists none: the device's is still found.
TEST(VolumeHolders, AnOpenerWhoseFirstThreadHasEndedIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "threaded.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    if (open(device.Path.c_str(), O_RDWR) < 0) _exit(1);
    pthread_t going;
    if (pthread_create(
            &going, nullptr,
            [](void*) -> void* {
              for (;;) pause();
            },
            nullptr) != 0)
      _exit(1);
    (void)!write(ready[1], "x", 1);
    syscall(SYS_exit, 0);  // this thread alone
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // Its first thread gone: a zombie until the last one ends.
  char state = 'S';
  pid_t parent;
  for (int waited = 0; waited < HolderCheckMilliseconds && ReadProcessStatus(holder, state, parent) && state != 'Z';
       waited += 10)
    usleep(10 * 1000);
  ASSERT_EQ(state, 'Z') << "the holder's first thread has not ended";
  const ChangeOutcome outcome = ChangeDrive(device.Path);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ExpectRefusedFor(outcome, device.Path, holder, "end_to_end_test", path, before);
}

// A program with a file open on a FUSE mount whose daemon has stopped answering holds nothing of
// the device: the look asks each descriptor what it reaches, and a stat the kernel sends on to
// the daemon (the attributes it keeps are never fresh here) would wait for it for ever.
TEST(VolumeHolders, AFuseDaemonThatHasStoppedAnsweringDoesNotHoldUpTheChange) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (const std::string why = WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  if (images::Run("command -v fusefat").ExitCode != 0) GTEST_SKIP() << "fusefat is not installed";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "free.img", 32, 0x5A5A5A5A, 40960);
  const std::string other = images::MakeVolume(folder, "other.img", 16, 0x1234ABCD, 16384);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  FuseMount mount(folder, "fusefat -o rw+,attr_timeout=0", other);
  if (!mount.Problem.empty()) GTEST_SKIP() << "cannot mount with FUSE here: " << mount.Problem;
  struct stat image;
  ASSERT_EQ(stat(other.c_str(), &image), 0);
  const pid_t daemon = OpenerOf(image);
  ASSERT_NE(daemon, 0) << "fusefat does not hold its image";
  Holder holder([&] { return open(mount.Point.c_str(), O_RDONLY | O_DIRECTORY) >= 0; });
  ASSERT_TRUE(holder.Ready);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  struct GoOn {
    pid_t Daemon;
    ~GoOn() { kill(Daemon, SIGCONT); }
  } goOn{daemon};
  const ChangeOutcome outcome = ChangeDrive(device.Path);
  EXPECT_EQ(outcome.ExitCode, 0) << "the run did not end, or was refused: " << outcome.Reason;
  EXPECT_EQ(images::SerialByBlkid(device.Path), "12AB-34CD");
}

// The process the run leaves to give back its watch on opens holds nothing of the run where the
// call that closes every descriptor at once is refused, as a container's system-call filter
// older than that call refuses it (EPERM) and a kernel before 5.9 lacks it (ENOSYS): holding the
// terminal it would keep it open once the run is over, holding the device it would be taken for
// another program that has it, and holding its own end of the socket it would never end.
TEST(VolumeHolders, WhereClosingEveryDescriptorAtOnceIsRefusedTheRunLeavesNothingHoldingItsDescriptors) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  for (const char* error : {"EPERM", "ENOSYS"}) {
    SCOPED_TRACE(error);
    images::ScratchFolder folder;
    const std::string path = images::MakeVolume(folder, "kept.img", 32, 0x5A5A5A5A, 40960);
    images::LoopDevice device(path);
    if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
    const TerminalSession::Setting refused =
        UnderStrace({"trace=close_range", std::string("inject=close_range:error=") + error});
    TerminalSession session({"--drive", "C=" + device.Path}, refused);
    ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
    session.Type("c");
    ASSERT_TRUE(session.WaitFor("Y/N"));
    ASSERT_TRUE(session.WaitForOneThread(HolderCheckMilliseconds)) << "what began with the show has not ended";
    // The run's own children: the one that gives back the watch, begun with the show's.
    // The program is found once: finding it reads every process's status too.
    const pid_t program = session.Program();
    std::vector<pid_t> children;
    DIR* processes = opendir("/proc");
    ASSERT_NE(processes, nullptr);
    while (const struct dirent* process = readdir(processes)) {
      if (!isdigit(static_cast<unsigned char>(process->d_name[0]))) continue;
      char state;
      pid_t parent;
      if (ReadProcessStatus(atoi(process->d_name), state, parent) && parent == program)
        children.push_back(atoi(process->d_name));
    }
    closedir(processes);
    ASSERT_EQ(children.size(), 1u) << "the run has no child giving back its watch, or more than one";
    const pid_t keeper = children.front();
    // A socket, and the queues it was given: nothing else.
    std::vector<std::string> held;
    const std::string descriptors = "/proc/" + std::to_string(keeper) + "/fd";
    DIR* folderOfDescriptors = opendir(descriptors.c_str());
    ASSERT_NE(folderOfDescriptors, nullptr);
    while (const struct dirent* entry = readdir(folderOfDescriptors)) {
      if (entry->d_name[0] == '.') continue;
      char target[4096];
      const ssize_t length = readlink((descriptors + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string what(target, static_cast<size_t>(length));
      if (what.rfind("socket:", 0) != 0 && what.rfind("anon_inode:", 0) != 0) held.push_back(what);
    }
    closedir(folderOfDescriptors);
    EXPECT_EQ(held, std::vector<std::string>{}) << "the child giving back the watch holds the run's descriptors";

    session.Type("y12ab34cd");
    const int exitCode = session.WaitForExit(HolderCheckMilliseconds);
    EXPECT_EQ(exitCode, 0) << "the run did not end, or the change was refused: " << ReasonLine(session);
    if (exitCode == -1) kill(keeper, SIGKILL);  // left over: it would keep the device and terminal
    const int claimed = open(device.Path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    EXPECT_GE(claimed, 0) << "the device is still claimed: " << strerror(errno);
    if (claimed >= 0) close(claimed);
    EXPECT_EQ(images::SerialByBlkid(device.Path), "12AB-34CD");
  }
}

TEST(VolumeHolders, ALoopDeviceOverAnImageAnotherProgramLocksIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "q.img", 32, 0x5A5A5A5A, 40960);
  const std::vector<uint8_t> before = images::ReadFile(path);
  // An OFD read lock on a byte of its own, as QEMU holds its disk images.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int descriptor = open(path.c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 100;
    lock.l_len = 1;
    if (fcntl(descriptor, F_OFD_SETLK, &lock) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  {
    images::LoopDevice device(path);
    if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
    const ChangeOutcome outcome = ChangeDrive(device.Path);
    EXPECT_EQ(outcome.ExitCode, 1);
    EXPECT_EQ(outcome.Reason, "volser: C: busy: another program holds a lock on " + path +
                                  ", the image behind it (pid " + std::to_string(holder) + ", " + CommandOf(holder) +
                                  ")");
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(images::Differences(before, images::ReadFile(path)).empty()) << "the image must be as it was";
}

// A lock whose open file no process has: its descriptor sent over a socket and not yet taken,
// the sender's own closed. The look at every process's descriptors cannot see it; the lock
// still stands, and whoever takes the descriptor writes under it.
TEST(VolumeHolders, ALockOnTheImageBehindALoopDeviceHeldByNoProcessIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  // Whole-file locks by the operation flock takes, 0 for a byte-range lock of the open file;
  // a shared one is a holder as much as an exclusive one.
  const struct {
    const char* Name;
    int WholeFile;
  } cases[] = {{"a byte-range lock of its open file", 0},
               {"an exclusive whole-file lock", LOCK_EX},
               {"a shared whole-file lock", LOCK_SH}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    images::ScratchFolder folder;
    const std::string path = images::MakeVolume(folder, "q.img", 32, 0x5A5A5A5A, 40960);
    const std::vector<uint8_t> before = images::ReadFile(path);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int descriptor = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 100;
    lock.l_len = 1;
    ASSERT_EQ(test.WholeFile != 0 ? flock(descriptor, test.WholeFile) : fcntl(descriptor, F_OFD_SETLK, &lock), 0);
    ASSERT_TRUE(SendDescriptor(ends[0], descriptor));
    close(descriptor);
    {
      images::LoopDevice device(path);
      if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
      const ChangeOutcome outcome = ChangeDrive(device.Path);
      EXPECT_EQ(outcome.ExitCode, 1);
      // A whole-file lock keeps the pid of whoever took it; an open file's lock has none.
      const std::string named =
          test.WholeFile != 0 ? " (pid " + std::to_string(getpid()) + ", " + CommandOf(getpid()) + ")" : "";
      EXPECT_EQ(outcome.Reason,
                "volser: C: busy: another program holds a lock on " + path + ", the image behind it" + named);
    }
    close(ends[0]);
    close(ends[1]);
    EXPECT_TRUE(images::Differences(before, images::ReadFile(path)).empty()) << "the image must be as it was";
  }
}

// The kernel gives a loop device's image by its whole name, which may hold a line break; cut
// there, the name can lead to another file. A program that has the image open is refused all
// the same, the image named whole.
TEST(VolumeHolders, ALoopDeviceOverAnImageWhoseNameHoldsALineBreakIsRefusedWhileAnotherProgramHasIt) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  images::ScratchFolder folder;
  const std::string made = images::MakeVolume(folder, "made.img", 32, 0x5A5A5A5A, 40960);
  const std::string path = folder.Path("v\nw.img"), cut = folder.Path("v");
  ASSERT_EQ(rename(made.c_str(), path.c_str()), 0);
  const std::vector<uint8_t> before = images::ReadFile(path);
  images::WriteFile(cut, before);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  Holder holder([&] { return open(path.c_str(), O_RDWR) >= 0; });
  ASSERT_TRUE(holder.Ready);
  TerminalSession session({"--drive", "C=" + device.Path});
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("c");
  ASSERT_TRUE(session.WaitFor("Y/N"));
  session.Type("y12ab34cd");
  EXPECT_EQ(session.WaitForExit(HolderCheckMilliseconds), 1) << "changed under a holder of the image";
  EXPECT_EQ(session.Screen()[12], NotChanged);
  // The line break written as a C escape.
  EXPECT_EQ(ReasonLine(session), "volser: C: busy: " + folder.Path("v\\nw.img") + " is open in another program (pid " +
                                     std::to_string(holder.Pid) + ", " + CommandOf(holder.Pid) + ")");
  EXPECT_TRUE(images::Differences(before, images::ReadFile(path)).empty()) << "the image must be as it was";
  EXPECT_TRUE(images::Differences(before, images::ReadFile(cut)).empty()) << "the other file must be as it was";
}

// An image kept on a file system in user space, behind a loop device: fanotify marks none of its
// files there (its file system has no id of its own), and the change watches it for opens all
// the same, changing it while nobody else has it and refusing it while someone does.
TEST(VolumeHolders, ALoopDeviceOverAnImageOnAFuseFileSystemIsChangedUnlessAnotherProgramHasIt) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (const std::string why = WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  if (images::Run("command -v fusefat").ExitCode != 0) GTEST_SKIP() << "fusefat is not installed";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "another program has the image open" : "nobody else has it");
    images::ScratchFolder folder;
    const std::string outer = images::MakeVolume(folder, "outer.img", 32, 0x11111111, 65536);
    FuseMount mount(folder, "fusefat -o rw+", outer);
    if (!mount.Problem.empty()) GTEST_SKIP() << "cannot mount with FUSE here: " << mount.Problem;
    const std::string path = mount.Point + "/v.img";
    const std::vector<uint8_t> before = images::ReadFile(images::MakeVolume(folder, "v.img", 32, 0x5A5A5A5A, 40960));
    images::WriteFile(path, before);
    images::LoopDevice device(path);
    if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
    std::unique_ptr<Holder> holder;
    if (held) {
      holder = std::make_unique<Holder>([&] { return open(path.c_str(), O_RDWR) >= 0; });
      ASSERT_TRUE(holder->Ready);
    }
    const ChangeOutcome outcome = ChangeDrive(device.Path);
    const std::vector<uint8_t> after = images::ReadFile(path);
    if (held) {
      EXPECT_EQ(outcome.ExitCode, 1);
      EXPECT_EQ(outcome.Reason, "volser: C: busy: " + path + " is open in another program (pid " +
                                    std::to_string(holder->Pid) + ", " + CommandOf(holder->Pid) + ")");
      EXPECT_EQ(images::Differences(before, after), std::vector<size_t>{});
    } else {
      EXPECT_EQ(outcome.ExitCode, 0) << outcome.Reason;
      EXPECT_EQ(images::Differences(before, after),
                (std::vector<size_t>{0x43, 0x44, 0x45, 0x46, 0xC43, 0xC44, 0xC45, 0xC46}));
      EXPECT_EQ(images::SerialByBlkid(path), "12AB-34CD");
    }
    holder.reset();
    const images::CommandResult fsck = images::CheckByFsck(path);
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
  }
}

// A user who may write an image but does not own it gets no lease (EACCES), and cannot see the
// descriptors of another user's processes: whether anyone has the image open is then unknown,
// and a change under a file system in user space run by someone else is no safer than under one
// of our own.
TEST(VolumeHolders, AnImageSharedWithAnotherUserIsRefusedWhileTheirProgramHasItOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const uid_t nobody = 65534;
  struct SharedCase {
    const char* Name;
    bool Fuse;
  };
  for (const SharedCase test :
       {SharedCase{"a process with it open for writing", false}, SharedCase{"fusefat mounted on it", true}}) {
    SCOPED_TRACE(test.Name);
    if (test.Fuse && (!WhyNoFuse().empty() || images::Run("command -v fusefat").ExitCode != 0)) {
      std::cout << "that case is left out: " << (WhyNoFuse().empty() ? "fusefat is not installed" : WhyNoFuse())
                << "\n";
      continue;
    }
    images::ScratchFolder folder;
    const std::string path = images::MakeVolume(folder, "shared.img", 16, 0x5A5A5A5A, 16384);
    ASSERT_EQ(images::Run("chmod 755 " + folder.Path("") + " && chmod 666 " + Quoted(path)).ExitCode, 0);
    const std::vector<uint8_t> before = images::ReadFile(path);
    pid_t holder = -1;
    std::unique_ptr<FuseMount> mount;
    if (test.Fuse) {
      mount = std::make_unique<FuseMount>(folder, "fusefat -o rw+", path);
      if (!mount->Problem.empty()) GTEST_SKIP() << "cannot mount with FUSE here: " << mount->Problem;
    } else {
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      holder = fork();
      if (holder == 0) {
        if (open(path.c_str(), O_RDWR) < 0) _exit(1);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
      }
      char byte;
      ASSERT_EQ(read(ready[0], &byte, 1), 1);
      close(ready[0]);
      close(ready[1]);
    }
    TerminalSession session({"--drive", "C=" + path}, "xterm-256color", nobody);
    ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
    session.Type("c");
    ASSERT_TRUE(session.WaitFor("Y/N"));
    session.Type("y12ab34cd");
    EXPECT_EQ(session.WaitForExit(HolderCheckMilliseconds), 1)
        << "changed while another user's program has the image open";
    EXPECT_TRUE(images::Differences(before, images::ReadFile(path)).empty()) << "nothing written under the holder";
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
  }
}

// The first run's change is slowed by strace; the second, on the same loop device, waits for it
// as it would on an image, and then changes it.
TEST(VolumeHolders, ASecondRunOnALoopDeviceWaitsForTheFirstAsOnAnImage) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  TerminalSession::Setting slowed;
  slowed.Wrapper = {
      "strace", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync", "-e", "inject=fdatasync:delay_enter=1500000:when=1"};
  TerminalSession first({"--drive", "C=" + device.Path}, slowed);
  ASSERT_TRUE(first.WaitFor("Enter the drive letter"));
  first.Type("cy11111111");
  ASSERT_TRUE(first.WaitFor("11111111"));
  ASSERT_TRUE(first.WaitForSystemCall(SYS_fdatasync, HolderCheckMilliseconds)) << "the first is not inside its change";
  TerminalSession second({"--drive", "C=" + device.Path});
  ASSERT_TRUE(second.WaitFor("Enter the drive letter"));
  second.Type("cy22222222");
  EXPECT_EQ(first.WaitForExit(HolderCheckMilliseconds), 0);
  EXPECT_EQ(second.WaitForExit(HolderCheckMilliseconds), 0) << "waited for the first run, not refused";
  EXPECT_EQ(images::SerialByMinfo(path), "22222222");
  EXPECT_EQ(images::CheckByFsck(path).ExitCode, 0);
}

// A run that has shown the drive and waits for its answer writes nothing until it has it, and
// then reads the boot sector again: it is no holder that a second run must wait for, and its own
// change, after the second's, keeps the second's bytes but the serial.
TEST(VolumeHolders, ARunWaitingForItsAnswerDoesNotKeepASecondFromChangingTheDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
  images::LoopDevice device(path);
  if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
  TerminalSession waiting({"--drive", "C=" + device.Path});
  ASSERT_TRUE(waiting.WaitFor("Enter the drive letter"));
  waiting.Type("c");
  ASSERT_TRUE(waiting.WaitFor("Y/N"));
  const ChangeOutcome second = ChangeDrive(device.Path);
  EXPECT_EQ(second.ExitCode, 0) << "refused while another run waits for its answer: " << second.Reason;
  EXPECT_EQ(images::SerialByBlkid(device.Path), "12AB-34CD");
  waiting.Type("y22222222");
  EXPECT_EQ(waiting.WaitForExit(HolderCheckMilliseconds), 0) << ReasonLine(waiting);
  EXPECT_EQ(images::SerialByBlkid(device.Path), "2222-2222");
  EXPECT_EQ(images::CheckByFsck(path).ExitCode, 0);
}

// Whether the program is held in a wait for its terminal to take the screen: a ppoll on one
// descriptor for POLLOUT alone, as /proc shows its call and the descriptor it polls.
bool WaitsToWriteItsScreen(pid_t program) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/syscall", program);
  FILE* file = fopen(path, "r");
  if (file == nullptr) return false;
  long number = -1;
  unsigned long pollfds = 0, count = 0;
  const bool read = fscanf(file, "%ld %lx %lx", &number, &pollfds, &count) == 3;
  fclose(file);
  if (!read || number != SYS_ppoll || count != 1) return false;
  snprintf(path, sizeof path, "/proc/%d/mem", program);
  const int memory = open(path, O_RDONLY | O_CLOEXEC);
  if (memory < 0) return false;
  struct pollfd polled;
  const bool got = pread(memory, &polled, sizeof polled, static_cast<off_t>(pollfds)) == sizeof polled;
  close(memory);
  return got && polled.events == POLLOUT;
}

// A terminal that stops taking output (a serial line's hardware flow control, a screen held)
// before a screen is out holds the program in its wait to write, until the person lets it go: a
// wait for the person as much as one for a key. A tracer holds the program just before that
// screen until the terminal has stopped: in the first screen's write, or in the read-back's drop
// of the cached blocks, after which only the last screen is written. The run then holds nothing
// a second run must wait for, whether the screen goes out as the keyboard waits for the drive's
// letter, as the drive is about to be read (the letter typed ahead), or as the run ends (a change
// typed ahead, read back).
TEST(VolumeHolders, ARunWhoseScreenIsHeldDoesNotKeepASecondFromChangingTheDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (images::Run("command -v strace").ExitCode != 0) GTEST_SKIP() << "strace is not installed";
  const struct {
    const char* Name;
    const char* Typed;  // --type, where given
    const char* Held;   // the call the tracer holds, its first
    long HeldNumber;
  } cases[] = {{"the first screen, the letter awaited", "", "write", SYS_write},
               {"the first screen, the letter typed ahead", "c", "write", SYS_write},
               {"the last screen, a change typed ahead", "cy5b5b5b5b", "fadvise64", SYS_fadvise64}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    const bool typedAhead = *test.Typed != 0;
    const bool changing = test.HeldNumber == SYS_fadvise64;
    images::ScratchFolder folder;
    const std::string path = images::MakeVolume(folder, "c.img", 32, 0x5A5A5A5A, 40960);
    images::LoopDevice device(path);
    if (!device.Problem().empty()) GTEST_SKIP() << device.Problem();
    struct stat node;
    ASSERT_EQ(stat(device.Path.c_str(), &node), 0);
    const std::string call = test.Held;
    const TerminalSession::Setting held =
        UnderStrace({"trace=" + call, "inject=" + call + ":delay_enter=3000000:when=1"});
    std::vector<std::string> arguments = {"--drive", "C=" + device.Path};
    if (typedAhead) arguments.insert(arguments.end(), {"--type", test.Typed});
    TerminalSession waiting(arguments, held);
    ASSERT_TRUE(waiting.WaitForSystemCall(test.HeldNumber, HolderCheckMilliseconds))
        << "the run never came to " << call;
    char terminal[256];
    const std::string link = "/proc/" + std::to_string(waiting.Program()) + "/fd/0";
    const ssize_t length = readlink(link.c_str(), terminal, sizeof terminal - 1);
    ASSERT_GT(length, 0);
    terminal[length] = 0;
    const int slave = open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0) << terminal;
    ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    bool stopped = false;
    for (int waited = 0; waited < 20000 && !(stopped = WaitsToWriteItsScreen(waiting.Program())); waited += 5)
      usleep(5000);
    ASSERT_TRUE(stopped) << "the run never waited for its terminal to take the screen";
    EXPECT_EQ(OpenerOf(node, "volser"), 0) << "the run keeps the device open while its screen is held";
    const ChangeOutcome second = ChangeDrive(device.Path);
    EXPECT_EQ(second.ExitCode, 0) << "refused while another run waits for its screen to be taken: " << second.Reason;
    ASSERT_EQ(tcflow(slave, TCOON), 0);
    close(slave);
    if (!changing) {
      ASSERT_TRUE(waiting.WaitFor("Enter the drive letter"));
      if (!typedAhead) waiting.Type("c");
      ASSERT_TRUE(waiting.WaitFor("Y/N"));
      waiting.Type("n");
    }
    EXPECT_EQ(waiting.WaitForExit(HolderCheckMilliseconds), 0) << ReasonLine(waiting);
    EXPECT_EQ(images::SerialByBlkid(device.Path), second.ExitCode == 0 ? "12AB-34CD"
                                                  : changing           ? "5B5B-5B5B"
                                                                       : "5A5A-5A5A");
  }
}

}  // namespace
