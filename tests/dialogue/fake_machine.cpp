// SPDX-License-Identifier: MIT
// The back end of the in-memory PC. State lives in shared memory so the parent can read what
// the forked program left when it ended.
#include "tests/dialogue/fake_machine.h"

#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

#include "console/console.h"
#include "dialogue/dialogue.h"

namespace fake {
namespace {

constexpr unsigned Rows = 25, Columns = 80, MostKeys = 128, MostRequests = 16;

struct Shared {
  Drive Drives[27];
  unsigned DefaultDrive;
  Key Keys[MostKeys];
  unsigned KeyCount, KeysRead;
  bool BreakPending;
  bool ChangeBegun;  // a set request has been made
  char Screen[Rows][Columns];
  unsigned Row, Column;
  Request Requests[MostRequests];
  unsigned RequestCount;
  char Transcript[4096];
  unsigned TranscriptLength;
};

Shared* State;

void Log(char kind, uint8_t drive, const MediaIdRecord& record) {
  if (State->RequestCount < MostRequests) State->Requests[State->RequestCount++] = Request{kind, drive, record};
}

// The requests of this kind made so far, the one being made included.
unsigned RequestsOfKind(char kind) {
  unsigned count = 0;
  for (unsigned index = 0; index < State->RequestCount; ++index) count += State->Requests[index].Kind == kind;
  return count;
}

Drive* DriveFor(uint8_t drive) {
  const unsigned index = drive == 0 ? State->DefaultDrive : drive;
  if (index > 26 || !State->Drives[index].Present) return nullptr;
  return &State->Drives[index];
}

void ScrollIfNeeded() {
  if (State->Row < Rows) return;
  memmove(State->Screen[0], State->Screen[1], (Rows - 1) * Columns);
  memset(State->Screen[Rows - 1], ' ', Columns);
  State->Row = Rows - 1;
}

}  // namespace

Key Char(char character) { return Key{static_cast<uint8_t>(character), 0, false}; }
Key Extended(uint8_t scanCode) { return Key{0, scanCode, false}; }
Key BreakKey() { return Key{0, 0, true}; }
std::vector<Key> Chars(const std::string& characters) {
  std::vector<Key> keys;
  for (char character : characters) keys.push_back(Char(character));
  return keys;
}

MediaIdRecord RecordWithSerial(uint32_t serial) {
  MediaIdRecord record = {};
  for (unsigned index = 0; index < 4; ++index) record.SerialNumber[index] = static_cast<uint8_t>(serial >> (8 * index));
  memcpy(record.VolumeLabel, "FAKE DRIVE ", 11);
  memcpy(record.FileSystemType, "FAT16   ", 8);
  return record;
}

Outcome Run(const Machine& machine) {
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) abort();
  State = new (memory) Shared{};
  memcpy(State->Drives, machine.Drives, sizeof State->Drives);
  State->DefaultDrive = machine.DefaultDrive;
  if (machine.Keys.size() > MostKeys) abort();
  State->KeyCount = static_cast<unsigned>(machine.Keys.size());
  for (unsigned index = 0; index < State->KeyCount; ++index) State->Keys[index] = machine.Keys[index];
  memset(State->Screen, ' ', sizeof State->Screen);

  const pid_t child = fork();
  if (child == 0) RunDialogue();
  int status = 0;
  waitpid(child, &status, 0);

  Outcome outcome;
  outcome.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  if (outcome.ExitCode == 250 && State->KeysRead == State->KeyCount) outcome.ExitCode = 256;
  for (unsigned row = 0; row < Rows; ++row) {
    std::string line(State->Screen[row], Columns);
    line.erase(line.find_last_not_of(' ') + 1);
    outcome.Lines.push_back(line);
  }
  outcome.Requests.assign(State->Requests, State->Requests + State->RequestCount);
  outcome.KeysRead = State->KeysRead;
  outcome.Transcript.assign(State->Transcript, State->TranscriptLength);
  memcpy(outcome.Drives, State->Drives, sizeof outcome.Drives);
  outcome.CursorRow = State->Row;
  outcome.CursorColumn = State->Column;
  munmap(memory, sizeof(Shared));
  return outcome;
}

std::vector<std::string> UsedLines(const Outcome& outcome) {
  std::vector<std::string> lines = outcome.Lines;
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace fake

using fake::State;

void DeviceClearScreen() {
  memset(State->Screen, ' ', sizeof State->Screen);
  State->Row = State->Column = 0;
}

// The teletype: bell, backspace, line feed and carriage return act; every other byte is drawn.
void DeviceWriteByte(unsigned char byte) {
  if (State->TranscriptLength < sizeof State->Transcript) State->Transcript[State->TranscriptLength++] = byte;
  switch (byte) {
    case 7: return;
    case 8:
      if (State->Column > 0) --State->Column;
      return;
    case 10:
      ++State->Row;
      fake::ScrollIfNeeded();
      return;
    case 13: State->Column = 0; return;
  }
  // NUL's glyph is a blank.
  State->Screen[State->Row][State->Column] = byte == 0 ? ' ' : static_cast<char>(byte);
  if (++State->Column == fake::Columns) {
    State->Column = 0;
    ++State->Row;
    fake::ScrollIfNeeded();
  }
}

// A character cell shows any code: only the teletype's own line end moves to a new line.
void DeviceWriteGlyph(unsigned char code) {
  if (code >= 32 || code == 0) return DeviceWriteByte(code);
  if (State->TranscriptLength < sizeof State->Transcript) State->Transcript[State->TranscriptLength++] = code;
  State->Screen[State->Row][State->Column] = static_cast<char>(code);
  if (++State->Column == fake::Columns) {
    State->Column = 0;
    ++State->Row;
    fake::ScrollIfNeeded();
  }
}

bool DeviceReadKey(KeyStroke& key) {
  // A program that waits with the script used up is stopped with a code the harness knows.
  if (State->KeysRead == State->KeyCount) _exit(250);
  const fake::Key& next = State->Keys[State->KeysRead++];
  if (next.Break) {
    State->BreakPending = true;
    return false;
  }
  key = KeyStroke{next.Character, next.ScanCode};
  return true;
}

bool DeviceBreakPending() { return State->BreakPending; }

void DeviceShowScreen() {}

// As DOS's: from the set request on.
bool DeviceChangeBegun() { return State->ChangeBegun; }

void EndProcess(unsigned char exitCode) { _exit(exitCode); }

bool GetMediaId(DriveNumberType drive, MediaIdRecord& record) {
  fake::Log('G', drive, record);
  fake::Drive* target = fake::DriveFor(drive);
  if (target == nullptr) return false;
  if (target->ReadsFailFrom != 0 && fake::RequestsOfKind('G') >= target->ReadsFailFrom) return false;
  record = target->Record;
  return true;
}

bool SetDiskSerial(DriveNumberType drive, const MediaIdRecord& record) {
  fake::Log('S', drive, record);
  State->ChangeBegun = true;
  fake::Drive* target = fake::DriveFor(drive);
  if (target == nullptr || target->RefuseSet) return false;
  const unsigned set = fake::RequestsOfKind('S');
  if (target->SetsRefusedFrom != 0 && set >= target->SetsRefusedFrom) return false;
  if (set <= target->SetsStoredOtherwise) {
    memcpy(target->Record.SerialNumber, fake::RecordWithSerial(target->StoredOtherwise).SerialNumber, 4);
    return true;
  }
  if (target->SetAnswersAsARead) {
    // The record is the program's own variable, handed over as DOS takes it: by address.
    memcpy(const_cast<MediaIdRecord*>(&record), &target->Record, sizeof record);
    return true;
  }
  if (!target->SetWritesNothing) memcpy(target->Record.SerialNumber, record.SerialNumber, 4);
  return true;
}
