// SPDX-License-Identifier: MIT
// The drive service of the host back ends: the letters A to Z and the default drive, what each
// letter is mounted to, the volume each drive was first read with, the reason of the last
// failure, and the two media-ID requests over the volumes library. Portable C++ with no system
// call: a platform gives only the primitives below, for the service to open, take and release
// its media in the one order written in drives/media_id_requests.cpp.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "common/back_end.h"
#include "volumes/volumes.h"

// Which file an opening reached, as the platform tells files apart: an image put in the place
// of the one first read is another medium, even with the same bytes. All zero for a device.
struct MediumIdentity {
  uint64_t Volume = 0, File = 0;
};

// Who else has a medium so that a change would be refused, as far as the platform can tell
// without taking it: Checked is false where it did not look, or could not; By is empty where it
// looked and found nobody.
struct MediumUse {
  bool Checked = false;
  std::string By;
};

// One opening of a drive's medium, given back when destroyed.
class Medium {
 public:
  virtual ~Medium() = default;
  // The file or device this opening reached.
  virtual MediumIdentity Identity() const = 0;
  // Take the medium for a change, so that nothing else uses it until this opening ends.
  virtual DiskResult TakeForChange() = 0;
  // Ready the library's disk over the opening and ask for its size; Transfers is valid after.
  virtual DiskResult Examine() = 0;
  // The library's disk over the opening.
  virtual Disk& Transfers() = 0;
  // Called before the first write of a plan, a change's or its undo's; why none may begin now, if
  // so.
  virtual DiskResult BeginWrites(const ChangePlan& plan, bool undo) = 0;
  // Called after the last write of the plan, once BeginWrites let them begin, with what they came
  // to, which the platform may say better (a holder that came meanwhile is the reason): what only
  // the writes needed is given back, and a read by this or another opening is let through.
  virtual void EndWrites(DiskResult& outcome) = 0;
  // The conversation has shown what this opening read and may ask to change it next: what the
  // change would need may begin now, beside the conversation.
  virtual void Shown() {}
  // For the list of drives, on an opening for a show: who else has the medium, where the
  // platform can tell that cheaply and truly.
  virtual MediumUse UsedBy() = 0;
  // Whether a read's opening is worth keeping until the next request: what the medium cached for
  // it would otherwise be lost as it closes, and read from the medium again.
  virtual bool WorthKeeping() const { return false; }
};

// What a drive letter is mounted to: an image, a partitioned image, a device or volume.
class Place {
 public:
  virtual ~Place() = default;
  // Open the medium for a show, or for writing for a change (taken after by TakeForChange).
  virtual DiskResult Open(bool forChange, std::unique_ptr<Medium>& medium) = 0;
  // True for a failure that says the drive holds no medium now: it is served with no serial.
  virtual bool NoMedium(const DiskError& failure) const = 0;
  // A second witness of a change once its writes are over; nothing to say where there is none.
  virtual DiskResult Witness(const uint8_t serial[4]) const = 0;
  // What the drive is mounted to, as the list of drives names it: the path given, or the
  // machine's own name for its drive.
  virtual std::string MountedTo() const = 0;
};

// --- What each platform defines ----------------------------------------------------------------
// The drive the machine itself has at this letter (1 A: ... 26 Z:), served where none is
// mounted; nullptr where it has none.
std::unique_ptr<Place> MachineDrive(unsigned index);
// Whether the machine itself has a drive at this letter (1 A: ... 26 Z:), for the list of drives.
bool MachineHasDrive(unsigned index);
// The machine's current drive (1 A: ... 26 Z:), drive number 0 where none is mounted; 0 for none.
unsigned MachineCurrentDrive();
// Put back what the platform noted of changes (a change begun, signals held), as at a start.
void ForgetChanges();

// --- What the service provides -----------------------------------------------------------------
// Mount the place as the letter (A to Z), the first mounted becoming the default drive, and
// find its volume now on the partition given (0 the first that holds one); the reason it
// cannot be served, as "C: shown: reason", else empty. A drive with no medium is mounted.
std::string MountDrive(char letter, std::unique_ptr<Place> place, unsigned partition, const std::string& shown);
// The drive that drive number 0 reads; false for a letter that is neither mounted nor the
// machine's.
bool SetDefaultDrive(char letter);
// Forget every mounting, the default, every failure, serial and change noted, so that each test
// starts from a new machine; a change still held is given back.
void UnmapAllDrives();
// Why the last request that failed did so, as "C: reason"; empty when none failed.
std::string LastDiskFailure();

// What the list of drives says of one: each text in UTF-8 or the user's own bytes.
struct DriveListing {
  char Letter;
  std::string Path;        // what it is mounted to (Place::MountedTo)
  std::string FileSystem;  // FAT12, FAT16, FAT32, EXFAT or NTFS; empty where no volume was read
  std::string Serial;      // as the conversation shows it; empty where it cannot be read
  std::string Failure;     // why it cannot be read, else empty
  bool LabelRead = false;  // whether Label was read from the volume
  std::string Label;       // as the file system keeps it; empty for a volume without one
  MediumUse Use;           // not checked where the volume could not be read
};
// The conversation is about to wait for a person: the opening a read kept for the next request
// is given back, as another program may want the medium meanwhile. A platform whose media are
// worth keeping calls it before each such wait.
void GiveBackKeptOpening();
// Every drive mounted or the machine's own, A: to Z:, each read now as a request reads it.
std::vector<DriveListing> ListDrives();
