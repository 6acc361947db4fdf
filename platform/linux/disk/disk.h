// SPDX-License-Identifier: MIT
// The Linux disk half: images, partitioned disk images and block devices mounted as drive
// letters, served to the drive service (drives/) under the guards that keep a change whole. What the
// file systems are and how a change is made is the volumes library's; this half opens, locks
// and checks the medium, and gives the library a Disk over the system calls.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/back_end.h"
#include "drives/drives.h"
#include "drives/lettering.h"
#include "volumes/volumes.h"

class HolderWatch;

// A failure from the step and the errno of the call that just failed.
DiskError FailedStep(const std::string& step, ErrorKind kind = ErrorKind::InputOutput);
// Whether an errno says the file or device may not be written: the one rule for opens and writes.
bool IsReadOnlyError(int error);

// The library's Disk over one open descriptor, every call through Sys. Reads and writes are
// whole: a read returns less only where the system says the file or device ends (a read that
// returns nothing more), and one that returns part and then more fails (EIO); a write goes on
// after short writes, and one that writes nothing fails with no errno. Interruptions are retried
// a bounded number of times, and not once a break is noted before a change. The size and sector
// size are 0 until Examine has asked for them.
class DescriptorDisk final : public MediumDisk {
 public:
  explicit DescriptorDisk(int descriptor) : Descriptor(descriptor) {}
  // The size and logical sector size of the image or device, for finding its volume; known is
  // its status as just asked, where it is asked again otherwise.
  DiskResult Examine(const struct stat* known = nullptr);
  int64_t Read(uint64_t offset, void* buffer, size_t count) override;
  bool Write(uint64_t offset, const void* buffer, size_t count) override;
  bool Flush() override;
  int64_t ReadFromMedium(uint64_t offset, void* buffer, size_t count) override;
  // Ask the watch before each of the change's writes after the first, until one of them or a
  // flush fails (the writes that put the old bytes back are not held up); a holder it finds fails
  // the write, and is kept as the reason.
  void GuardWrites(HolderWatch& watch, size_t writes);
  const DiskResult& Refused() const { return RefusedBy; }

 private:
  // Note the errno of the call that just failed as the disk's failure; -1, as the read answers.
  int64_t NoteFailure();
  int Descriptor;
  HolderWatch* Guard = nullptr;
  size_t GuardedWrites = 0, WritesMade = 0;
  bool Failing = false;
  DiskResult RefusedBy;
  // The pages read from the device since the last write: they hold what the medium holds.
  std::vector<uint64_t> PagesFromMedium;
};

// The opens of some device nodes and files by anyone else, from the moment each is added; where
// the watch cannot tell who opened them (not root), ours too.
class OpenWatch {
 public:
  // A watch that must tell our own opens apart fails to add where it cannot.
  explicit OpenWatch(bool onlyTellingOursApart = false) : OnlyNamingOpeners(onlyTellingOursApart) {}
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch();
  // False, with errno, where the path cannot be watched; a path with nothing there is no node
  // anyone can open, and is let be.
  bool Add(const std::string& path);
  // Whether any of them was opened since the last ask.
  bool Opened();
  // Whether our own opens are told apart, and so are free to make while it watches.
  bool TellsOursApart() const { return NamesOpeners; }
  // From now on a name fanotify cannot mark goes over to inotify, as in any other watch.
  void WatchAnyHow() { OnlyNamingOpeners = false; }
  void Close();

 private:
  // From fanotify over to inotify, every name watched so far with it; false, with errno, where
  // it cannot be.
  bool WatchEveryOpen();
  int Queue = -1;
  bool OnlyNamingOpeners, NamesOpeners = false;
  // An open seen by the queue given up for another, not yet asked for.
  bool OpenedBefore = false;
  std::vector<std::string> Paths;
};

// What the check of a block device keeps until the last write of its change: every node and
// file that reaches the device's bytes watched for opens, and what they are, so that a program
// that opens one meanwhile is looked at. Empty for an image, whose lease keeps openers waiting.
class HolderWatch {
 public:
  HolderWatch();
  ~HolderWatch();
  // Just before the first write: the mounts and the locks, and whoever opened a watched node
  // since the check.
  DiskResult BeforeFirstWrite();
  // Before each later write: whoever opened a watched node since the last look.
  DiskResult BeforeWrite();
  // The change is written: whoever opens the device now reads the new serial.
  void End();
  struct Reach;
  std::unique_ptr<Reach> Watched;
};

// How many threads look at the processes' descriptors: one for each few dozen processes, up to
// the cores this program may run on, at most 8.
unsigned ScanThreads(size_t processes);
// Run the work on that many threads at once, each told its number, the calling thread 0; the
// others take no signal, and all have ended when it returns. Where a thread cannot be made, the
// calling thread does its share after its own.
void OnThreads(unsigned threads, const std::function<void(unsigned)>& work);
// Threads made ahead for the looks of one thread, each waiting for its share of their work; made
// by another thread than the one that looks, which goes on meanwhile.
struct ScanCrew;
// A crew with nobody in it yet.
ScanCrew* NewScanCrew();
// Make its threads, as many as OnThreads may want but the caller's own (on the calling thread,
// which waits for each to be made, not for it to begin).
void GatherScanCrew(ScanCrew& crew);
// OnThreads on the calling thread gives its work to this crew from now on; nullptr: to threads
// made for it.
void LookWithCrew(ScanCrew* crew);
// Tell its threads to end once done with the work they have: no more will come.
void DismissScanCrew(ScanCrew& crew);
// Dismiss it, wait for its threads to end, and free it.
void EndScanCrew(ScanCrew* crew);

// Begin looking for the block device's openers on a thread of its own, beside the conversation,
// watching every name that reaches its bytes for opens from then on; a look at another device
// is called off. Nothing where the watch cannot be had (only root may).
void BeginEarlyCheck(dev_t device, const std::string& path);
// Call off the look begun early, and wait for it to end.
void CancelEarlyCheck();
// Wait until the child that gives back the watch holds nothing of the run's, where there is one:
// at the end, so that none of the run's descriptors outlives it.
void WaitForWatchKeeper();

// Refuse an image that another program has open with locks of its own, or that backs a loop
// device; refuse a block device that is mounted, held, or shares its image with another loop,
// watching it (on a block device) from then on. A block device is already ours exclusively.
DiskResult CheckNotInUse(int descriptor, const struct stat& status, const std::string& path, HolderWatch& watch);
// Why a block device cannot be had exclusively: its mount, its holder, or its opener.
DiskError ExclusiveHolderOf(const struct stat& status);
// The /dev node of the whole disk a partition lies on; empty for a whole disk or where none is.
std::string WholeDiskNodeOf(dev_t partition);
// The pid that holds a lock on the file, from the kernel's table of locks; 0 when none says.
long LockHolderOf(const struct stat& status);

// For the list of drives, on a descriptor opened for a show: who has the image or device, where a
// few calls tell it at once (listed_use.cpp says which).
MediumUse UseForList(int descriptor, const struct stat& status, const std::string& path);

// Mount an image, partitioned image or block device as a drive letter (A to Z), finding its
// volume now; the reason it cannot be served otherwise. A drive with no medium is mounted.
std::string MapDrive(char letter, const std::string& path, unsigned partition);
// Without --drive: the machine's own disks mounted as DOS letters a PC's (drives/lettering.h),
// every block device the kernel lists or, where disks is given, those it names (colon-separated
// paths, in that order). Why nothing can be served, where none is lettered, else empty.
std::string LetterMachineDisks(const char* disks);
// Why some of the machine's disks have no letter, where others have: said once, at the end of
// the run; empty where none is left out.
extern std::string DisksLeftOut;
// The whole disks /proc/partitions lists, in its order, as /dev paths, the floppy drives sysfs
// knows first; and a block device's kind, as sysfs tells it.
std::vector<std::string> KernelDiskPaths();
DiskKind KindOf(dev_t device);

// Set from the first write of a change (what DeviceChangeBegun answers): from then on the change
// is finished and reported as it came out.
extern volatile sig_atomic_t ChangeBegun;
// From the first write of a change, every signal whose default ends or stops the program waits:
// the change is finished and its answer shown first.
void HoldEndingSignals();
// At the end of the run, once the answer is out and the terminal put back: a held signal that
// ends the program now ends it as its default does; a held stop is dropped.
void DeliverHeldSignals();
