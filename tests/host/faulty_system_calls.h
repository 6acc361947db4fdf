// SPDX-License-Identifier: MIT
// The fault-injection seam for the disk back end's tests: every read, write and flush the back
// end makes is noted with what it touches, and a fault is aimed at a call by that (its phase,
// its kind, the bytes it touches), never by its place among the calls. A fixture puts the
// faulty calls in the system-call table for each test and the real ones back.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/linux/disk/disk.h"
#include "platform/linux/system_calls.h"
#include "tests/host/test_images.h"

// Which request a call belongs to: the read before the change, the change, the read-back.
enum Phase { Reading, Setting, ReadingBack, Phases };
enum CallKind { Open, ReadAt, WriteAt, Flush, Lock, CallKinds };
// Fail: the call fails with EIO (a lock with ENOLCK, an open with EACCES). Interrupt: it fails
// with EINTR once. Zero: it transfers nothing and says so, returning 0 with errno as it was.
// Partial: it transfers half of what was asked; a read's next call, for the rest, then finds the
// end (returns 0), as a file cut short under the read does. Unfilled: the read says it read half
// and put nothing in the buffer, as a tracer's injected return value does; the rest then reads
// for real. Dropped: the write says it wrote everything and wrote nothing, as a lying device
// would. FailForGood: this write fails and so does every later one, as when the device is
// pulled. InterruptForGood: this call and every later one of its kind is interrupted.
enum Effect { Fail, Interrupt, Zero, Partial, Unfilled, Dropped, FailForGood, InterruptForGood };

// A call as the tests name it: its phase and kind; for a read or write the bytes it touches
// (from Offset, Length of them), for a flush those of the write before it, the one it makes
// durable; none for an open or a lock. Occurrence counts the calls alike in all of that, 1
// first, so that a retry is a call of its own.
struct Call {
  Phase When;
  CallKind Kind;
  uint64_t Offset = 0;
  uint64_t Length = 0;
  int Occurrence = 1;
  bool operator==(const Call& other) const {
    return When == other.When && Kind == other.Kind && Offset == other.Offset && Length == other.Length &&
           Occurrence == other.Occurrence;
  }
};

struct Fault {
  Call Aimed;
  Effect How;
};

// The plan of the running test; system-call entries are plain functions, so it is global.
struct Plan {
  std::vector<Fault> Faults;
  std::function<void(const char* path)> BeforeOpenForChange;
  // Called before the open that reads a change back, as another writer of the image would act.
  std::function<void(const char* path)> BeforeOpenForReadBack;
  // Every call made so far, in order, and the faults that came.
  std::vector<Call> Calls;
  std::vector<Fault> Came;
  Phase Now = Reading;
  Call LastWrite{Reading, WriteAt};
  bool WritesDead = false;           // once a write has failed, every later one fails too: the device is gone
  bool Interrupted[CallKinds] = {};  // every call of the kind is interrupted from now on
  bool UnguardedWrite = false;       // a write or flush of the change with terminating signals deliverable
  int64_t EndAt = -1;                // where a read cut short by Partial finds the end
  // The number of calls of a kind made in a phase.
  int Count(Phase when, CallKind kind) const;
};
// The plan of the running test.
extern Plan Current;

// Put the faulty calls in the system-call table, or the real ones back.
void InstallFaultySystemCalls();
void RemoveFaultySystemCalls();

class FaultInjection : public testing::Test {
 protected:
  void SetUp() override {
    Current = Plan{};
    InstallFaultySystemCalls();
    UnmapAllDrives();
  }
  void TearDown() override {
    RemoveFaultySystemCalls();
    UnmapAllDrives();
  }
  // A fresh FAT32 image as drive C:, where a change writes two sectors.
  std::string FreshImage() {
    const std::string path = images::MakeVolume(Folder, "c" + std::to_string(++Images) + ".img", 32, 0x5A5A5A5A, 40960);
    MapDrive('C', path, 0);
    return path;
  }
  images::ScratchFolder Folder;
  int Images = 0;
};

// Where a FreshImage's volume keeps its copies of the boot sector.
constexpr uint64_t BootSectorAt = 0, BackupBootSectorAt = 6 * 512, SectorBytes = 512;
