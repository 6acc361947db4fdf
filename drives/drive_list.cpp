// SPDX-License-Identifier: MIT
// The list of drives: each letter mounted or the machine's own, A: to Z:, read as a request
// reads it, with what the volume and the platform say of it.
#include "drives/drive_table.h"
#include "drives/drives.h"

namespace {

std::string WithoutTrailingBlanks(const char* text) {
  std::string trimmed(text);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  return trimmed;
}

}  // namespace

std::vector<DriveListing> ListDrives() {
  std::vector<DriveListing> list;
  for (unsigned index = 1; index <= 26; ++index) {
    if (!DriveMounted(index) && !MachineHasDrive(index)) continue;
    std::unique_ptr<Medium> medium;
    VolumeLocation location;
    DiskResult failed;
    const Place* place = OpenForShow(index, medium, location, failed);
    if (place == nullptr) continue;
    DriveListing listing;
    listing.Letter = static_cast<char>('A' + index - 1);
    listing.Path = place->MountedTo();
    if (failed) {
      listing.Failure = failed->Text();
      list.push_back(listing);
      continue;
    }
    listing.FileSystem = WithoutTrailingBlanks(location.Boot.Type);
    uint8_t serial[4];
    char label[11], type[8];
    RecordFields(location, serial, label, type);
    listing.Serial = SerialText(serial);
    listing.LabelRead = !location.Boot.System->ReadLabel(medium->Transfers(), location, listing.Label);
    if (!listing.LabelRead) listing.Label.clear();
    listing.Use = medium->UsedBy();
    list.push_back(listing);
  }
  return list;
}
