// SPDX-License-Identifier: MIT
// The media-ID services on the drives mounted and the machine's own. A drive remembers the
// volume it was first read with (the file, where the volume lies, its boot sector) and serves
// no other: a set on a medium swapped since is refused, as DOS refuses a set after a disk change.
#include <stdio.h>
#include <string.h>

#include <optional>

#include "drives/drive_table.h"
#include "drives/drives.h"

namespace {

// What the drive read before the first set of the run, and what it has read since: a drive that
// keeps another serial than any handed to it, the old one handed back included, leaves "not
// changed" true of the change but not of the medium, and the reason line says what it holds.
struct SerialsSeen {
  bool SetAsked = false;
  uint8_t Before[4];
  bool Known = false;  // a read since the last set succeeded
  uint8_t Now[4];
};
SerialsSeen Seen;

// What the drive read before the set may be gone now.
void NoteSerialSet() {
  Seen.SetAsked = true;
  Seen.Known = false;
}

void NoteSerialRead(const uint8_t* serial) {
  if (!Seen.SetAsked) {
    if (serial != nullptr) memcpy(Seen.Before, serial, 4);
    return;
  }
  Seen.Known = serial != nullptr;
  if (serial != nullptr) memcpy(Seen.Now, serial, 4);
}

void ForgetSerialsNoted() { Seen = SerialsSeen{}; }

std::string WithSerialHeld(const std::string& reason) {
  if (!Seen.Known || memcmp(Seen.Now, Seen.Before, 4) == 0) return reason;
  return (reason.empty() ? "the drive does not read back the new serial" : reason) + "; the drive now holds " +
         SerialText(Seen.Now) + ", not its old serial " + SerialText(Seen.Before);
}

struct Drive {
  std::unique_ptr<Place> Where;
  unsigned Partition;
  bool Known;  // the volume found and its identity taken; not yet for a drive with no medium
  MediumIdentity Identity;
  uint64_t Offset;
  uint8_t FirstSector[BootSectorBytes];
};

// Index 1 is A: ... 26 is Z:; index 0 stays empty, the default is held by number.
std::optional<Drive> Drives[27];
unsigned DefaultDrive;
std::string LastFailure;

// The verify's rule. The library's commit reads every write back from the medium before the
// set answers; the core then reads the serial again. A change keeps its medium, taken, until
// that next request: another run changing the same volume in between would make the core's
// read say "not changed" of a change that was made and verified. The next request releases it,
// a read only once it has read; a read that finds another serial says why.
struct HeldChange {
  std::unique_ptr<Medium> Taken;
  bool Changed = false;
  uint8_t Serial[4];
};
HeldChange Held;

// The opening of the last read, kept until the next request has its own opening, or until the
// conversation waits for a person: a change reads its volume right after the read before it, and
// a medium that dropped what it cached as the read's opening closed would be read again.
std::unique_ptr<Medium> KeptRead;

void KeepForTheNextRequest(std::unique_ptr<Medium>& medium) {
  if (medium->WorthKeeping()) KeptRead = std::move(medium);
}

void ReleaseHeldChange() {
  Held.Taken.reset();
  Held.Changed = false;
}

unsigned IndexFor(DriveNumberType drive) {
  if (drive != 0) return drive;
  return DefaultDrive != 0 ? DefaultDrive : MachineCurrentDrive();
}

// A mounted drive, or the machine's own at that letter.
Drive* DriveFor(unsigned index) {
  if (index == 0 || index > 26) return nullptr;
  if (Drives[index]) return &*Drives[index];
  std::unique_ptr<Place> machine = MachineDrive(index);
  if (!machine) return nullptr;
  return &Drives[index].emplace(Drive{std::move(machine), 0, false, {}, 0, {}});
}

std::string LetterText(unsigned index) {
  return index >= 1 && index <= 26 ? std::string(1, static_cast<char>('A' + index - 1)) : std::to_string(index);
}

// Records why the request failed; false, as the request answers then (the carry set).
bool RecordFailure(unsigned index, const DiskError& error) {
  LastFailure = LetterText(index) + ": " + error.Text();
  return false;
}

// Open the drive's medium and make sure it is still what was first read; for a change, also
// take it. Then read the boot sector where the volume was found, or find the volume.
DiskResult OpenVolume(Drive& drive, bool forChange, std::unique_ptr<Medium>& medium, VolumeLocation& location) {
  const DiskResult opened = drive.Where->Open(forChange, medium);
  // Only now: what it cached stays for this opening. A change's own open then meets no other.
  KeptRead.reset();
  if (opened) return opened;
  const MediumIdentity identity = medium->Identity();
  if (drive.Known && (identity.Volume != drive.Identity.Volume || identity.File != drive.Identity.File))
    return DiskError{ErrorKind::Refused, "the image was replaced since it was shown"};
  if (forChange)
    if (DiskResult failed = medium->TakeForChange()) return failed;
  // Its size now, so that a volume cut short since it was shown is seen.
  if (DiskResult failed = medium->Examine()) return failed;
  if (drive.Known) return ReadSameVolume(medium->Transfers(), drive.Offset, drive.FirstSector, location);
  if (DiskResult failed = LocateVolume(medium->Transfers(), drive.Partition, location)) return failed;
  drive.Known = true;
  drive.Identity = identity;
  drive.Offset = location.Offset;
  memcpy(drive.FirstSector, location.Sector, sizeof drive.FirstSector);
  return std::nullopt;
}

void FillRecord(const VolumeLocation& location, MediaIdRecord& record) {
  record.InfoLevel = 0;
  RecordFields(location, record.SerialNumber, record.VolumeLabel, record.FileSystemType);
}

bool SameLabelAndType(const VolumeLocation& location, const MediaIdRecord& record) {
  return NamesAre(location, record.VolumeLabel, record.FileSystemType);
}

// The writes of a plan, the change's or its undo's, between the medium's BeginWrites and
// EndWrites. A break noted before a change keeps it from beginning; an undo goes on regardless.
DiskResult Write(Medium& medium, const ChangePlan& plan, bool undo) {
  if (!undo && DeviceBreakPending()) return DiskError{ErrorKind::Refused, "broken off before the change"};
  if (DiskResult refused = medium.BeginWrites(plan, undo)) return refused;
  DiskResult outcome = undo ? RestoreChange(medium.Transfers(), plan) : CommitChange(medium.Transfers(), plan);
  medium.EndWrites(outcome);
  return outcome;
}

// The witness said no: the answer will be "not changed", so the medium must not keep the change.
// It is taken again, as for the change, and the old bytes put back.
void PutBack(Drive& drive, const ChangePlan& plan, DiskError& failure) {
  std::unique_ptr<Medium> medium;
  VolumeLocation location;
  DiskResult restored = OpenVolume(drive, true, medium, location);
  if (!restored) restored = Write(*medium, plan, true);
  failure.Step += restored ? "; putting the old serial back failed as well (" + restored->Text() + "): check the volume"
                           : "; the old serial is back";
}

}  // namespace

std::string MountDrive(char letter, std::unique_ptr<Place> place, unsigned partition, const std::string& shown) {
  const unsigned index = static_cast<unsigned>(letter - 'A' + 1);
  Drive& drive = Drives[index].emplace(Drive{std::move(place), partition, false, {}, 0, {}});
  if (DefaultDrive == 0) DefaultDrive = index;
  std::unique_ptr<Medium> medium;
  VolumeLocation location;
  DiskResult failed = OpenVolume(drive, false, medium, location);
  if (!failed) KeepForTheNextRequest(medium);
  // An empty drive is a drive all the same: DOS shows it with an empty serial.
  if (!failed || drive.Where->NoMedium(*failed)) return "";
  return std::string(1, letter) + ": " + shown + ": " + failed->Text();
}

bool SetDefaultDrive(char letter) {
  const unsigned index = static_cast<unsigned>(letter - 'A' + 1);
  if (DriveFor(index) == nullptr) return false;
  DefaultDrive = index;
  return true;
}

void UnmapAllDrives() {
  ReleaseHeldChange();
  KeptRead.reset();
  ForgetChanges();
  for (auto& drive : Drives) drive.reset();
  DefaultDrive = 0;
  LastFailure.clear();
  ForgetSerialsNoted();
}

std::string LastDiskFailure() { return WithSerialHeld(LastFailure); }

void GiveBackKeptOpening() { KeptRead.reset(); }

bool GetMediaId(DriveNumberType drive, MediaIdRecord& record) {
  const unsigned index = IndexFor(drive);
  Drive* found = DriveFor(index);
  if (found == nullptr) {
    ReleaseHeldChange();
    return RecordFailure(index, DiskError{ErrorKind::Refused, "no such drive"});
  }
  std::unique_ptr<Medium> medium;
  VolumeLocation location;
  const DiskResult failed = OpenVolume(*found, false, medium, location);
  const bool checking = Held.Changed;
  uint8_t changedTo[4];
  memcpy(changedTo, Held.Serial, 4);
  ReleaseHeldChange();
  if (failed) {
    NoteSerialRead(nullptr);
    return RecordFailure(index, *failed);
  }
  FillRecord(location, record);
  NoteSerialRead(record.SerialNumber);
  if (!checking) medium->Shown();
  // The change was read back while taken already; should this read disagree, the answer
  // "not changed" comes with why.
  if (checking && memcmp(record.SerialNumber, changedTo, 4) != 0)
    RecordFailure(index,
                  DiskError{ErrorKind::InputOutput, "not verified: the volume no longer reads back the new serial"});
  KeepForTheNextRequest(medium);
  return true;
}

// Write the new serial into every copy the volume keeps as its file system plans it, each group
// flushed, and read it back from the medium; on any failure the old bytes go back the same way.
bool SetDiskSerial(DriveNumberType drive, const MediaIdRecord& record) {
  ReleaseHeldChange();
  const unsigned index = IndexFor(drive);
  Drive* found = DriveFor(index);
  if (found == nullptr) return RecordFailure(index, DiskError{ErrorKind::Refused, "no such drive"});
  NoteSerialSet();
  std::unique_ptr<Medium> medium;
  VolumeLocation location;
  if (DiskResult failed = OpenVolume(*found, true, medium, location)) return RecordFailure(index, *failed);
  if (!SameLabelAndType(location, record))
    return RecordFailure(index, DiskError{ErrorKind::Refused, "the volume is not the one shown"});
  ChangePlan plan;
  if (DiskResult failed = location.Boot.System->PlanChange(medium->Transfers(), location, record.SerialNumber, plan))
    return RecordFailure(index, *failed);
  if (DiskResult failed = Write(*medium, plan, false)) return RecordFailure(index, *failed);
  if (DiskResult failed = found->Where->Witness(record.SerialNumber)) {
    medium.reset();
    PutBack(*found, plan, *failed);
    return RecordFailure(index, *failed);
  }
  Held.Taken = std::move(medium);
  memcpy(Held.Serial, record.SerialNumber, 4);
  Held.Changed = true;
  return true;
}

std::string SerialText(const uint8_t serial[4]) {
  char text[9];
  snprintf(text, sizeof text, "%02X%02X%02X%02X", serial[3], serial[2], serial[1], serial[0]);
  return text;
}

bool DriveMounted(unsigned index) { return index >= 1 && index <= 26 && Drives[index].has_value(); }

Place* OpenForShow(unsigned index, std::unique_ptr<Medium>& medium, VolumeLocation& location, DiskResult& failed) {
  Drive* found = DriveFor(index);
  if (found == nullptr) return nullptr;
  failed = OpenVolume(*found, false, medium, location);
  return found->Where.get();
}
