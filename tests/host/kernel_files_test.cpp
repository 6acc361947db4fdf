// SPDX-License-Identifier: MIT
// The holder check's readings of the kernel's tables, sysfs and every process's descriptors,
// each given a /proc and /sys of the test's own: the machine's say nothing fixed enough.
#include "platform/linux/disk/kernel_files.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/linux/disk/holder_parts.h"
#include "tests/host/test_images.h"

namespace {

// A tree standing for / as the readers see it, put back when the test ends.
class KernelTree {
 public:
  KernelTree() {
    KernelFilesRoot = Folder.Path("root");
    mkdir(KernelFilesRoot.c_str(), 0755);
  }
  ~KernelTree() { KernelFilesRoot.clear(); }
  // Write the file at its path in the tree ("/proc/locks"), making its folders.
  void Write(const std::string& path, const std::string& text) const {
    MakeFolders(path.substr(0, path.rfind('/')));
    std::ofstream(KernelPath(path)) << text;
  }
  void Link(const std::string& path, const std::string& target) const {
    MakeFolders(path.substr(0, path.rfind('/')));
    ASSERT_EQ(symlink(target.c_str(), KernelPath(path).c_str()), 0) << path;
  }
  void MakeFolders(const std::string& path) const {
    std::string made;
    for (size_t at = 0; at != std::string::npos;) {
      const size_t next = path.find('/', at + 1);
      made = path.substr(0, next);
      mkdir(KernelPath(made).c_str(), 0755);
      at = next;
    }
  }
  // A file outside the tree, standing for an image, and what identifies it.
  FileIdentity Image(const std::string& name, std::string& path) const {
    path = Folder.Path(name);
    std::ofstream(path) << "bytes";
    struct stat status;
    stat(path.c_str(), &status);
    return FileIdentity{status.st_dev, status.st_ino};
  }

 private:
  images::ScratchFolder Folder;
};

std::string LockLine(int number, const char* kind, long pid, const FileIdentity& file, const char* waiting = "") {
  char line[160];
  snprintf(line, sizeof line, "%d: %s%s ADVISORY  WRITE %ld %02x:%02x:%lu 0 EOF\n", number, waiting, kind, pid,
           major(file.Device), minor(file.Device), static_cast<unsigned long>(file.Inode));
  return line;
}

// The lock table names the process that holds a lock on the file: not a waiter queued behind it
// (who holds nothing yet), not an open-file lock (which belongs to no process), not ourselves.
TEST(KernelTables, TheLockHolderIsTheProcessWhoseLockIsGranted) {
  KernelTree tree;
  std::string path;
  const FileIdentity image = tree.Image("image", path), other = tree.Image("other", path);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);  // "other"
  const struct {
    const char* Case;
    std::string Table;
    long Holder;
  } cases[] = {
      {"a POSIX lock", LockLine(1, "POSIX ", 4242, other), 4242},
      {"a flock after another file's", LockLine(1, "POSIX ", 17, image) + LockLine(2, "FLOCK ", 99, other), 99},
      {"a waiter before the holder", LockLine(1, "POSIX ", 31, other, "-> ") + LockLine(1, "POSIX ", 30, other), 30},
      {"only a waiter", LockLine(1, "POSIX ", 31, other, "-> "), 0},
      {"an open-file lock", LockLine(1, "OFDLCK", -1, other), 0},
      {"our own lock", LockLine(1, "POSIX ", getpid(), other), 0},
      {"another file's lock", LockLine(1, "POSIX ", 4242, image), 0},
  };
  for (const auto& each : cases) {
    tree.Write("/proc/locks", each.Table);
    EXPECT_EQ(LockHolderOf(status), each.Holder) << each.Case;
  }
}

TEST(KernelTables, MountsAndHiddenProcessesAreReadFromTheMountTable) {
  KernelTree tree;
  tree.Write("/proc/self/mountinfo",
             "22 1 8:1 / / rw,relatime - ext4 /nonexistent/sda1 rw\n"
             "40 22 7:3 / /mnt/stick rw - vfat /nonexistent/loop3 rw\n"
             "41 22 0:5 / /proc rw,nosuid - proc proc rw,hidepid=invisible\n");
  const std::vector<Mount> mounts = Mounts();
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(MountPointOf(mounts, makedev(7, 3)), "/mnt/stick");
  EXPECT_EQ(MountPointOf(mounts, makedev(7, 4)), "");
  EXPECT_TRUE(ProcessesHidden());
  tree.Write("/proc/self/mountinfo", "41 22 0:5 / /proc rw,nosuid - proc proc rw,hidepid=1\n");
  EXPECT_FALSE(ProcessesHidden());
}

// Only loop devices that map something (listed in /proc/partitions) are asked what they map.
TEST(KernelTables, OnlyLoopDevicesListedInThePartitionsTableAreAsked) {
  KernelTree tree;
  tree.Write("/proc/partitions",
             "major minor  #blocks  name\n\n   8        0   1048576 sda\n   7        2      1024 loop2\n"
             " 259        0       512 loop2p1\n   7       10      2048 loop10\n");
  const std::vector<std::pair<std::string, dev_t>> loops = LoopDevices();
  ASSERT_EQ(loops.size(), 3u);
  EXPECT_EQ(loops[0], std::make_pair(std::string("loop2"), makedev(7, 2)));
  EXPECT_EQ(loops[2], std::make_pair(std::string("loop10"), makedev(7, 10)));
}

// A loop device, as sysfs shows it: its number, what it maps, its partitions.
void AddLoop(const KernelTree& tree, unsigned number, const std::string& backing, unsigned partitions) {
  const std::string name = "loop" + std::to_string(number);
  const std::string folder = "/sys/devices/virtual/block/" + name;
  tree.Write(folder + "/dev", "7:" + std::to_string(number) + "\n");
  tree.Write(folder + "/loop/backing_file", backing + "\n");
  tree.Link("/sys/dev/block/7:" + std::to_string(number), "../../devices/virtual/block/" + name);
  tree.Link("/sys/block/" + name, "../devices/virtual/block/" + name);
  for (unsigned partition = 1; partition <= partitions; ++partition) {
    const std::string number259 = std::to_string(number * 10 + partition);
    tree.Write(folder + "/" + name + "p" + std::to_string(partition) + "/dev", "259:" + number259 + "\n");
    tree.Write(folder + "/" + name + "p" + std::to_string(partition) + "/partition", std::to_string(partition));
    tree.Link("/sys/dev/block/259:" + number259,
              "../../devices/virtual/block/" + name + "/" + name + "p" + std::to_string(partition));
  }
}

std::vector<std::string> Names(const SameBytes& bytes) {
  std::vector<std::string> names;
  for (const ReachingDevice& device : bytes.Devices) names.push_back(device.Name + (device.AnotherLoop ? "*" : ""));
  for (const auto& [file, name] : bytes.Files) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// From a partition of one loop device: its whole disk (but not the disk's other partitions),
// the image behind it, and a second loop device over the same image with its partitions, marked.
// A loop device over another image reaches nothing of ours.
TEST(BlockDevices, EveryNameThatReachesTheSameBytesIsFound) {
  KernelTree tree;
  std::string image, other;
  tree.Image("image", image);
  tree.Image("other", other);
  AddLoop(tree, 1, image, 2);
  AddLoop(tree, 2, image, 1);
  AddLoop(tree, 3, other, 0);
  tree.Write("/proc/partitions", "   7 1 1 loop1\n   7 2 1 loop2\n   7 3 1 loop3\n");
  const std::vector<LoopBacking> loops = LoopBackings();
  ASSERT_EQ(loops.size(), 3u);
  EXPECT_EQ(Names(SameBytesAs(makedev(259, 11), loops)),
            (std::vector<std::string>{"/dev/loop1", "/dev/loop1p1", "/dev/loop2*", "/dev/loop2p1*", image}));
  EXPECT_EQ(Names(SameBytesAs(makedev(7, 3), loops)), (std::vector<std::string>{"/dev/loop3", other}));
  EXPECT_EQ(WholeDiskNodeOf(makedev(259, 12)), "/dev/loop1");
  EXPECT_EQ(WholeDiskNodeOf(makedev(7, 1)), "");
}

// A process as /proc shows it: its command and descriptors, links to what each has open.
void AddProcess(const KernelTree& tree, long pid, const std::string& command, const std::vector<std::string>& open) {
  const std::string folder = "/proc/" + std::to_string(pid);
  tree.Write(folder + "/comm", command + "\n");
  tree.Write(folder + "/stat", std::to_string(pid) + " (" + command + ") S 1\n");
  tree.MakeFolders(folder + "/fd");
  for (size_t descriptor = 0; descriptor < open.size(); ++descriptor)
    tree.Link(folder + "/fd/" + std::to_string(descriptor), open[descriptor]);
}

// Over as many processes as make every scanning thread busy, the opener named is the first one
// in /proc's order, whichever thread finds it; a process that has gone, or left only a zombie,
// hides nothing, while one whose descriptors cannot be read leaves the answer open.
TEST(ProcessOpeners, TheFirstOpenerListedIsNamedAndAnUnreadableProcessIsNotSeen) {
  KernelTree tree;
  std::string image, other;
  const FileIdentity imageFile = tree.Image("image", image);
  tree.Image("other", other);
  for (long pid = 1000; pid < 1600; ++pid) AddProcess(tree, pid, "idle", {other, other, "/dev/null"});
  // The kernel's count of its tasks, by which the look chooses how many threads to list them with.
  tree.Write("/proc/loadavg", "0.00 0.00 0.00 1/600 1600\n");
  tree.MakeFolders("/proc/2000");  // gone before its descriptors were read: no fd folder
  tree.Write("/proc/2001/stat", "2001 (defunct) Z 1\n");
  tree.Write("/proc/2001/fd", "a zombie's descriptors cannot be read");
  SameBytes bytes;
  bytes.Files.push_back({imageFile, "the image"});
  bool seeing = false;
  EXPECT_FALSE(FindOpener(bytes, true, seeing));
  EXPECT_TRUE(seeing);

  // The first opener among thousands of other descriptors, a later one next to it in the list
  // with nothing else open: another thread finds the later one first (on a machine of one core,
  // one thread finds them in order).
  std::vector<std::string> listed;
  for (const std::string& name : Entries("/proc"))
    if (name.find_first_not_of("0123456789") == std::string::npos) listed.push_back(name);
  const std::string first = listed[listed.size() / 2], later = listed[listed.size() / 2 + 1];
  for (int descriptor = 10; descriptor < 4000; ++descriptor)
    tree.Link("/proc/" + first + "/fd/" + std::to_string(descriptor), other);
  tree.Link("/proc/" + later + "/fd/7", image);
  tree.Link("/proc/" + first + "/fd/9", image);
  std::optional<Opener> opener = FindOpener(bytes, true, seeing);
  ASSERT_TRUE(opener);
  EXPECT_EQ(Named(*opener), "pid " + first + ", idle");
  EXPECT_EQ(opener->What, "the image");

  // The last process listed, with the listing given out to the threads as it goes.
  unlink(KernelPath("/proc/" + first + "/fd/9").c_str());
  unlink(KernelPath("/proc/" + later + "/fd/7").c_str());
  std::string last;
  for (const std::string& name : listed)
    if (atol(name.c_str()) < 1600) last = name;  // of the idle ones, with descriptors of their own
  tree.Link("/proc/" + last + "/fd/5", image);
  opener = FindOpener(bytes, true, seeing);
  ASSERT_TRUE(opener);
  EXPECT_EQ(Named(*opener), "pid " + last + ", idle");
  unlink(KernelPath("/proc/" + last + "/fd/5").c_str());

  // Another user's process, whose folder stands but whose descriptors are not there to read.
  tree.Write("/proc/3000/stat", "3000 (theirs) S 1\n");
  tree.Write("/proc/3000/fd", "not a folder");
  EXPECT_FALSE(FindOpener(bytes, true, seeing));
  EXPECT_FALSE(seeing);
}

}  // namespace
