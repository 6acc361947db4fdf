// SPDX-License-Identifier: MIT
// The letters a machine's own disks get, as DOS letters a PC's: the floppy drives A: and B:,
// then C:, D:, ... for the first volume of each disk, fixed disks first, then removable ones,
// then loop devices, then the remaining volumes disk by disk in that order. Portable C++ with no
// system call: a platform finds its disks and what their volumes are, the rule letters them.
#pragma once

#include <stddef.h>

#include <vector>

enum class DiskKind { Floppy, Fixed, Removable, Loop };

// A volume of a disk: the whole disk (slot 0) or a partition by its table slot (1 first), and
// whether the volumes library recognised a FAT12/16/32, exFAT or NTFS file system there.
struct DiskVolume {
  unsigned Slot;
  bool Recognised;
};

// One of the machine's block devices, in the kernel's order, with its volumes in table order.
struct MachineDisk {
  DiskKind Kind;
  std::vector<DiskVolume> Volumes;
};

// A letter given: the disk (its index among those given) and the volume's slot.
struct LetteredVolume {
  char Letter;
  size_t DiskIndex;
  unsigned Slot;
};

// The letters of the machine's volumes, A: first. A floppy drive is lettered whatever it holds
// (its volumes are not looked at): a drive with no disk in it is a drive all the same. Volumes
// not recognised get no letter; past Z: the rest get none.
std::vector<LetteredVolume> LetterMachineVolumes(const std::vector<MachineDisk>& disks);
