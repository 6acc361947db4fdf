// SPDX-License-Identifier: MIT
// The fault-injection seam for the disk back end's tests: a plan of failing system calls, and a
// fixture that puts faulty calls in the system-call table for each test and the real ones back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/linux/disk/disk.h"
#include "platform/linux/system_calls.h"
#include "tests/host/test_images.h"

// Which request a call belongs to: the read before the change, the change, the read-back.
enum Phase { Reading, Setting, ReadingBack, Phases };
enum CallKind { Open, ReadAt, WriteAt, Flush, Lock, CallKinds };
// Dropped: the call says it wrote everything and wrote nothing, as a lying device would.
// FailForGood: this write fails and so does every later one, as when the device is pulled.
// Unfilled: the read says it read part of what was asked and put nothing in the buffer, as a
// tracer's injected return value does. InterruptForGood: this call and every later one of its
// kind is interrupted. Nothing: the write returns 0 and leaves errno as it was.
enum Effect { Fail, Short, Interrupt, Dropped, FailForGood, Unfilled, InterruptForGood, Nothing };

struct Fault {
  Phase When;
  CallKind Call;
  int Occurrence;  // 1 for the first such call in that phase
  Effect How;
};

// The plan of the running test; system-call entries are plain functions, so it is global.
struct Plan {
  std::vector<Fault> Faults;
  std::function<void(const char* path)> BeforeOpenForChange;
  int Seen[Phases][CallKinds];
  Phase Now;
  bool WritesDead;              // once a write has failed, every later one fails too: the device is gone
  bool Interrupted[CallKinds];  // every call of the kind is interrupted from now on
  bool UnguardedWrite;          // a write or flush of the change with terminating signals deliverable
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
