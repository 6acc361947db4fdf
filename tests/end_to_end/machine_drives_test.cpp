// SPDX-License-Identifier: MIT
// With no --drive, the machine's own disks as drive letters: here loop devices of the test's,
// named to the program by VOLSER_DISKS in a fixed order, never the disks of the machine the
// tests run on. Judged by what the conversation shows and by blkid -p and fsck on the devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "tests/end_to_end/fuse_mount.h"
#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// A bare FAT16 volume on one loop device, and on another (attached with -P) a disk whose
// partition 1 holds FAT32 and partition 2 exFAT; Problem says why the machine cannot have them.
struct LoopMachine {
  LoopMachine() {
    if (geteuid() != 0) {
      Problem = "loop devices need root";
      return;
    }
    bare = std::make_unique<images::LoopDevice>(images::MakeVolume(folder, "bare.img", 16, 0x1111AAAA, 20480));
    const std::string disk = folder.Path("disk.img");
    const images::CommandResult table =
        images::Run("truncate -s 80M " + Quoted(disk) +
                    " && printf 'label: dos\\n2048,81920,c\\n83968,,7\\n' | sfdisk -q " + Quoted(disk));
    if (table.ExitCode != 0) {
      Problem = "sfdisk: " + table.Output;
      return;
    }
    partitioned = std::make_unique<images::LoopDevice>(disk, "-P");
    for (const images::LoopDevice* device : {bare.get(), partitioned.get()})
      if (!device->Problem().empty()) Problem = device->Problem();
    if (!Problem.empty()) return;
    Fat32 = images::LoopPartition(folder, partitioned->Path, 1);
    Exfat = images::LoopPartition(folder, partitioned->Path, 2);
    if (Fat32.empty() || Exfat.empty()) {
      Problem = "no partitions of " + partitioned->Path;
      return;
    }
    const images::CommandResult made =
        images::Run("mkfs.fat -F 32 -i 2222BBBB " + Fat32 + " >/dev/null && mkfs.exfat " + Exfat + " >/dev/null");
    if (made.ExitCode != 0) Problem = "mkfs: " + made.Output;
  }
  std::string Bare() const { return bare->Path; }
  std::string Partitioned() const { return partitioned->Path; }

  images::ScratchFolder folder;
  std::unique_ptr<images::LoopDevice> bare, partitioned;
  std::string Fat32, Exfat, Problem;
};

TerminalSession::Setting WithDisks(const std::string& disks) {
  TerminalSession::Setting setting;
  setting.Environment.push_back({"VOLSER_DISKS", disks});
  return setting;
}

// The serial line the conversation shows for a drive letter, the question answered No.
std::string SerialShown(const std::string& disks, char letter, const std::vector<std::string>& arguments = {}) {
  TerminalSession session(arguments, WithDisks(disks));
  if (!session.WaitFor("Enter the drive letter")) return "no conversation";
  session.Type(std::string(1, letter));
  if (!session.WaitFor("Y/N")) return "no question";
  std::string line;
  for (const std::string& row : session.Screen())
    if (row.find("Serial is:-") != std::string::npos) line = row;
  session.Type("n");
  session.WaitForExit();
  return line;
}

std::string SerialLine(char letter, const std::string& serial) {
  return std::string("Your ") + letter + ":\\ Drive's Serial is:-" + (serial.empty() ? "" : " " + serial);
}

// blkid's UUID of an exFAT volume is its serial as the conversation shows it, with a dash.
std::string Undashed(std::string serial) {
  if (serial.size() == 9) serial.erase(4, 1);
  return serial;
}

TEST(MachineDrives, AreLetteredInTheOrderGivenEachDisksFirstVolumeFirst) {
  LoopMachine machine;
  if (!machine.Problem.empty()) GTEST_SKIP() << machine.Problem;
  const std::string exfat = Undashed(images::SerialByBlkid(machine.Exfat));
  ASSERT_EQ(exfat.size(), 8u) << "blkid reads no serial on " << machine.Exfat;
  struct Order {
    std::string Disks;
    std::string C, D, E;
  };
  for (const Order& order : {
           // Both are loop devices: C: and D: for the first volume of each, then the other partition.
           Order{machine.Bare() + ":" + machine.Partitioned(), "1111AAAA", "2222BBBB", exfat},
           Order{machine.Partitioned() + ":" + machine.Bare(), "2222BBBB", "1111AAAA", exfat},
       }) {
    SCOPED_TRACE(order.Disks);
    EXPECT_EQ(SerialShown(order.Disks, 'c'), SerialLine('C', order.C));
    EXPECT_EQ(SerialShown(order.Disks, 'd'), SerialLine('D', order.D));
    EXPECT_EQ(SerialShown(order.Disks, 'e'), SerialLine('E', order.E));
    EXPECT_EQ(SerialShown(order.Disks, 'f'), SerialLine('F', "")) << "no fourth volume";
  }
}

// The list shows the same letters, in letter order, with no terminal.
TEST(MachineDrives, AreListedInLetterOrder) {
  LoopMachine machine;
  if (!machine.Problem.empty()) GTEST_SKIP() << machine.Problem;
  const images::CommandResult list = images::Run("VOLSER_DISKS=" + machine.Partitioned() + ":" + machine.Bare() +
                                                 " setsid -w " VOLSER_BINARY " --list </dev/null");
  ASSERT_EQ(list.ExitCode, 0) << list.Output;
  std::vector<std::string> shown;
  for (size_t start = 0, end; (end = list.Output.find('\n', start)) != std::string::npos; start = end + 1) {
    // The letter, the file system and the serial; the path between them is the partition's node or its disk.
    const std::string line = list.Output.substr(start, end - start);
    const size_t system = line.find("  FAT"), exfat = line.find("  EXFAT");
    shown.push_back(line.substr(0, 2) + line.substr(std::min(system, exfat)));
  }
  const std::string exfat = Undashed(images::SerialByBlkid(machine.Exfat));
  EXPECT_EQ(shown, (std::vector<std::string>{"C:  FAT32  2222BBBB", "D:  FAT16  1111AAAA", "E:  EXFAT  " + exfat}))
      << list.Output;
}

TEST(MachineDrives, ChangeOfALetteredPartitionTakesThatVolumeAlone) {
  LoopMachine machine;
  if (!machine.Problem.empty()) GTEST_SKIP() << machine.Problem;
  TerminalSession session({}, WithDisks(machine.Bare() + ":" + machine.Partitioned()));
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("e");
  ASSERT_TRUE(session.WaitFor("Y/N"));
  session.Type("y12ab34cd");
  EXPECT_EQ(session.WaitForExit(HolderCheckMilliseconds), 0) << ReasonLine(session);
  EXPECT_EQ(images::SerialByBlkid(machine.Exfat), "12AB-34CD");
  const images::CommandResult check = images::CheckWith("fsck.exfat -n", machine.Exfat);
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
  EXPECT_EQ(images::SerialByBlkid(machine.Fat32), "2222-BBBB");
  EXPECT_EQ(images::SerialByBlkid(machine.Bare()), "1111-AAAA");
}

TEST(MachineDrives, DriveOptionsReplaceTheMachinesDrives) {
  LoopMachine machine;
  if (!machine.Problem.empty()) GTEST_SKIP() << machine.Problem;
  const std::string image = images::MakeVolume(machine.folder, "given.img", 12, 0x3333CCCC, 1440);
  const std::string disks = machine.Bare() + ":" + machine.Partitioned();
  EXPECT_EQ(SerialShown(disks, 'c', {"--drive", "C=" + image}), SerialLine('C', "3333CCCC"));
  EXPECT_EQ(SerialShown(disks, 'd', {"--drive", "C=" + image}), SerialLine('D', ""));
}

TEST(MachineDrives, AMountedPartitionIsShownAndItsChangeRefusedSayingHowToUnmountIt) {
  LoopMachine machine;
  if (!machine.Problem.empty()) GTEST_SKIP() << machine.Problem;
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
  if (images::Run("command -v mount.exfat-fuse").ExitCode != 0) GTEST_SKIP() << "mount.exfat-fuse is not installed";
  // Unmounted however the test ends, so that the loop device can be let go.
  FuseMount mount(machine.folder, "mount.exfat-fuse", machine.Exfat);
  if (!mount.Problem.empty()) GTEST_SKIP() << "cannot mount with FUSE here: " << mount.Problem;
  const std::string serial = images::SerialByBlkid(machine.Exfat);
  TerminalSession session({}, WithDisks(machine.Bare() + ":" + machine.Partitioned()));
  ASSERT_TRUE(session.WaitFor("Enter the drive letter"));
  session.Type("e");
  EXPECT_TRUE(session.WaitFor(SerialLine('E', Undashed(serial)))) << "listed while mounted";
  session.Type("y12ab34cd");
  EXPECT_EQ(session.WaitForExit(HolderCheckMilliseconds), 1);
  // The partition's name as the kernel gives it, which is what udisksctl takes.
  const std::string partition = machine.Partitioned() + "p2";
  EXPECT_EQ(ReasonLine(session), "volser: E: mounted: " + partition + " is mounted on " + mount.Point +
                                     "; unmount it first: udisksctl unmount -b " + partition);
  EXPECT_EQ(images::SerialByBlkid(machine.Exfat), serial);
}

TEST(MachineDrives, AnOrdinaryUserIsToldOnceToRunItAsRoot) {
  LoopMachine machine;
  if (!machine.Problem.empty()) GTEST_SKIP() << machine.Problem;
  TerminalSession::Setting setting = WithDisks(machine.Bare() + ":" + machine.Partitioned());
  setting.User = 65534;  // nobody
  TerminalSession session({}, setting);
  EXPECT_EQ(session.WaitForExit(), 2);
  const std::string said = session.RawOutput();
  EXPECT_EQ(ReasonLine(session), "volser: no drive mounted: this user cannot open the machine's disks (" +
                                     machine.Bare() +
                                     ": Permission denied): run sudo volser, or give --drive LETTER=PATH (see "
                                     "volser --help)");
  EXPECT_EQ(said.find("sudo"), said.rfind("sudo")) << "said once for both disks: " << said;
}

// A disk this user may open is lettered and listed; one it may not is left out, and that is said
// once, after the list, with what to run instead.
TEST(MachineDrives, AnOrdinaryUserIsToldOnceOfTheDisksLeftOut) {
  LoopMachine machine;
  if (!machine.Problem.empty()) GTEST_SKIP() << machine.Problem;
  struct stat node;
  ASSERT_EQ(stat(machine.Bare().c_str(), &node), 0);
  // The node goes back to its mode however the test ends: the next test may get the same device.
  struct ModeBack {
    std::string Path;
    mode_t Mode;
    ~ModeBack() { chmod(Path.c_str(), Mode); }
  } back{machine.Bare(), node.st_mode & 07777};
  ASSERT_EQ(chmod(machine.Bare().c_str(), 0666), 0);
  TerminalSession::Setting setting = WithDisks(machine.Bare() + ":" + machine.Partitioned());
  setting.User = 65534;  // nobody
  TerminalSession session({"--list"}, setting);
  EXPECT_EQ(session.WaitForExit(), 0);
  const std::string said = session.RawOutput();
  EXPECT_NE(said.find("C:  " + machine.Bare()), std::string::npos) << said;
  EXPECT_EQ(ReasonLine(session), "volser: the machine's disks this user cannot open are left out (" +
                                     machine.Partitioned() + ": Permission denied): run sudo volser");
  EXPECT_EQ(said.find("sudo"), said.rfind("sudo")) << "said once: " << said;
}

}  // namespace
