// SPDX-License-Identifier: MIT
// Which of the machine's block devices are disks to letter, in which order and of which kind,
// read from a /proc and /sys of the test's own: the machine's own say nothing fixed enough.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "platform/linux/disk/disk.h"
#include "platform/linux/disk/kernel_files.h"
#include "tests/host/test_images.h"

namespace {

// A tree standing for / as the readers see it, put back when the test ends.
class KernelTree {
 public:
  KernelTree() { KernelFilesRoot = Folder.Path("root"); }
  ~KernelTree() { KernelFilesRoot.clear(); }
  void Write(const std::string& path, const std::string& text) const {
    images::Run("mkdir -p '" + KernelPath(path.substr(0, path.rfind('/'))) + "'");
    std::ofstream(KernelPath(path)) << text;
  }

 private:
  images::ScratchFolder Folder;
};

// A PC with a floppy drive the partition list leaves out, a SATA disk and an NVMe disk with a
// partition each, a loop device and a USB stick, listed as the kernel lists them.
void WriteMachine(const KernelTree& tree) {
  tree.Write("/proc/partitions",
             "major minor  #blocks  name\n"
             "\n"
             "   8        0  1000000 sda\n"
             "   8        1   500000 sda1\n"
             "   7        0     1000 loop0\n"
             " 259        0  2000000 nvme0n1\n"
             " 259        1  1000000 nvme0n1p1\n"
             "   8       16    30000 sdb\n");
  tree.Write("/sys/dev/block/8:1/partition", "1\n");
  tree.Write("/sys/dev/block/259:1/partition", "1\n");
  tree.Write("/sys/dev/block/8:0/removable", "0\n");
  tree.Write("/sys/dev/block/8:16/removable", "1\n");
  tree.Write("/sys/dev/block/259:0/removable", "0\n");
  tree.Write("/sys/dev/block/7:0/removable", "0\n");
  tree.Write("/sys/dev/block/7:0/loop/backing_file", "/srv/disk.img\n");
  tree.Write("/sys/block/fd0/dev", "2:0\n");
}

TEST(MachineDisks, AreTheWholeDisksInTheKernelsOrderTheFloppyDrivesFirst) {
  KernelTree tree;
  WriteMachine(tree);
  EXPECT_EQ(KernelDiskPaths(),
            (std::vector<std::string>{"/dev/fd0", "/dev/sda", "/dev/loop0", "/dev/nvme0n1", "/dev/sdb"}));
}

TEST(MachineDisks, EachHasTheKindSysfsGivesIt) {
  KernelTree tree;
  WriteMachine(tree);
  struct Case {
    dev_t Device;
    DiskKind Kind;
  };
  for (const Case& device : {Case{makedev(2, 0), DiskKind::Floppy}, Case{makedev(8, 0), DiskKind::Fixed},
                             Case{makedev(7, 0), DiskKind::Loop}, Case{makedev(259, 0), DiskKind::Fixed},
                             Case{makedev(8, 16), DiskKind::Removable}})
    EXPECT_EQ(KindOf(device.Device), device.Kind) << major(device.Device) << ":" << minor(device.Device);
}

}  // namespace
