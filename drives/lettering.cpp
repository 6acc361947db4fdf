// SPDX-License-Identifier: MIT
// The one rule that letters a machine's own disks, as DOS letters a PC's.
#include "drives/lettering.h"

namespace {

// The disks that get C: on, in the order they are lettered: fixed, then removable, then loop
// devices, each kind in the kernel's order.
std::vector<size_t> HardDiskOrder(const std::vector<MachineDisk>& disks) {
  std::vector<size_t> order;
  for (const DiskKind kind : {DiskKind::Fixed, DiskKind::Removable, DiskKind::Loop})
    for (size_t index = 0; index < disks.size(); ++index)
      if (disks[index].Kind == kind) order.push_back(index);
  return order;
}

// The slots of the disk's recognised volumes, in table order.
std::vector<unsigned> RecognisedSlots(const MachineDisk& disk) {
  std::vector<unsigned> slots;
  for (const DiskVolume& volume : disk.Volumes)
    if (volume.Recognised) slots.push_back(volume.Slot);
  return slots;
}

// DOS has two floppy letters; a third drive is not lettered.
constexpr unsigned FloppyLetters = 2;

}  // namespace

std::vector<LetteredVolume> LetterMachineVolumes(const std::vector<MachineDisk>& disks) {
  std::vector<LetteredVolume> letters;
  unsigned floppies = 0;
  for (size_t index = 0; index < disks.size(); ++index)
    if (disks[index].Kind == DiskKind::Floppy && floppies < FloppyLetters)
      letters.push_back({static_cast<char>('A' + floppies++), index, 0});
  // C: is the first hard disk's whether or not the machine has floppies, as on a PC.
  char next = 'C';
  const auto give = [&](size_t index, unsigned slot) {
    if (next <= 'Z') letters.push_back({next++, index, slot});
  };
  const std::vector<size_t> order = HardDiskOrder(disks);
  for (const size_t index : order) {
    const std::vector<unsigned> slots = RecognisedSlots(disks[index]);
    if (!slots.empty()) give(index, slots.front());
  }
  for (const size_t index : order) {
    const std::vector<unsigned> slots = RecognisedSlots(disks[index]);
    for (size_t at = 1; at < slots.size(); ++at) give(index, slots[at]);
  }
  return letters;
}
