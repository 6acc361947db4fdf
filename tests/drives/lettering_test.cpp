// SPDX-License-Identifier: MIT
// The letters a machine's own disks get, on machines described by hand: which disks there are,
// of which kind, in the kernel's order, and which of their volumes are recognised.
#include "drives/lettering.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A disk whose volumes are recognised or not, slot by slot: "1-1" a table whose slots 1 and 3
// hold recognised volumes and slot 2 another file system; "w" a whole-disk volume; "-" a whole
// disk with nothing recognised.
MachineDisk DiskOf(DiskKind kind, const std::string& volumes) {
  MachineDisk disk{kind, {}};
  if (volumes == "w" || volumes == "-") {
    disk.Volumes.push_back({0, volumes == "w"});
    return disk;
  }
  for (size_t at = 0; at < volumes.size(); ++at)
    disk.Volumes.push_back({static_cast<unsigned>(at + 1), volumes[at] == '1'});
  return disk;
}

// "C=0/2 D=1/0": each letter, the disk's index and the volume's slot.
std::string LettersOf(const std::vector<MachineDisk>& disks) {
  std::string text;
  for (const LetteredVolume& lettered : LetterMachineVolumes(disks))
    text += std::string(text.empty() ? "" : " ") + lettered.Letter + "=" + std::to_string(lettered.DiskIndex) + "/" +
            std::to_string(lettered.Slot);
  return text;
}

constexpr DiskKind Floppy = DiskKind::Floppy, Fixed = DiskKind::Fixed, Removable = DiskKind::Removable,
                   Loop = DiskKind::Loop;

struct Machine {
  const char* Name;
  std::vector<MachineDisk> Disks;
  const char* Letters;
};

TEST(MachineLetters, AreGivenAsDosLettersAPc) {
  // A disk of three volumes and 29 of one: the first volumes take C: to Z:, the rest find none.
  std::vector<MachineDisk> manyDisks{DiskOf(Fixed, "111")};
  for (int disk = 0; disk < 29; ++disk) manyDisks.push_back(DiskOf(Fixed, "w"));
  std::string upToZ = "C=0/1";
  for (char letter = 'D'; letter <= 'Z'; ++letter)
    upToZ += std::string(" ") + letter + "=" + std::to_string(letter - 'C') + "/0";
  const Machine machines[] = {
      {"nothing at all", {}, ""},
      {"two floppies and a disk of two volumes",
       {DiskOf(Floppy, "-"), DiskOf(Floppy, "w"), DiskOf(Fixed, "11")},
       "A=0/0 B=1/0 C=2/1 D=2/2"},
      {"no floppy: the first disk is still C:", {DiskOf(Fixed, "w")}, "C=0/0"},
      {"one floppy leaves B: unlettered", {DiskOf(Floppy, "-"), DiskOf(Removable, "w")}, "A=0/0 C=1/0"},
      {"a third floppy drive gets no letter",
       {DiskOf(Floppy, "-"), DiskOf(Floppy, "-"), DiskOf(Floppy, "w"), DiskOf(Fixed, "1")},
       "A=0/0 B=1/0 C=3/1"},
      {"each disk's first volume first, then the others disk by disk",
       {DiskOf(Fixed, "11"), DiskOf(Fixed, "111")},
       "C=0/1 D=1/1 E=0/2 F=1/2 G=1/3"},
      {"fixed, then removable, then loop, whatever the kernel's order",
       {DiskOf(Loop, "w"), DiskOf(Removable, "11"), DiskOf(Fixed, "w"), DiskOf(Loop, "11"), DiskOf(Fixed, "w")},
       "C=2/0 D=4/0 E=1/1 F=0/0 G=3/1 H=1/2 I=3/2"},
      {"volumes not recognised are passed over, and so is a disk with none",
       {DiskOf(Fixed, "-1-1"), DiskOf(Fixed, "--"), DiskOf(Removable, "-"), DiskOf(Loop, "1")},
       "C=0/2 D=3/1 E=0/4"},
      {"past Z: nothing more", manyDisks, upToZ.c_str()},
  };
  for (const Machine& machine : machines) EXPECT_EQ(LettersOf(machine.Disks), machine.Letters) << machine.Name;
}

}  // namespace
