// SPDX-License-Identifier: MIT
// The change branch: which keys count as digits, what is echoed, what reaches the drive, and
// the closing line that tells whether the change took effect.
#include <gtest/gtest.h>
#include <string.h>

#include "tests/dialogue/fake_machine.h"

namespace {

using fake::Char;
using fake::Extended;

const char EntryPrompt[] = "Enter an 8 Digit Hexadecimal Serial number";
const char Changed[] = "Your drives serial has been succesfully changed.";
const char NotChanged[] = "Your drives serial could not be changed.";

fake::Machine MachineWithDriveD(uint32_t serial) {
  fake::Machine machine;
  machine.Drives[4].Present = true;
  machine.Drives[4].Record = fake::RecordWithSerial(serial);
  machine.DefaultDrive = 4;
  return machine;
}

std::vector<fake::Key> Then(std::vector<fake::Key> keys, const std::vector<fake::Key>& more) {
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

uint32_t SerialOf(const MediaIdRecord& record) {
  uint32_t serial = 0;
  for (unsigned index = 4; index != 0; --index) serial = serial << 8 | record.SerialNumber[index - 1];
  return serial;
}

TEST(SerialEntry, ExampleKeysGiveTheLineAndTheValue) {
  fake::Machine machine = MachineWithDriveD(0x3C1F0A77);
  machine.Keys = fake::Chars("dy12xab;34cd");
  const fake::Outcome outcome = fake::Run(machine);
  const std::vector<std::string> expected = {
      "Tarnivel By Vostrel...",
      "",
      "Enter the drive letter you want to change",
      "",
      "D which is drive number 4",
      "",
      "Your D:\\ Drive's Serial is:- 3C1F0A77",
      "Do you want to change it Y/N",
      "",
      EntryPrompt,
      "12AB34CD",
      "",
      Changed,
  };
  EXPECT_EQ(fake::UsedLines(outcome), expected);
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(SerialOf(outcome.Drives[4].Record), 0x12AB34CDu);
  // A fresh read, the set with the read's own label and type, then the read-back.
  ASSERT_EQ(outcome.Requests.size(), 4u);
  EXPECT_EQ(outcome.Requests[1].Kind, 'G');
  EXPECT_EQ(outcome.Requests[2].Kind, 'S');
  EXPECT_EQ(outcome.Requests[2].Drive, 4);
  EXPECT_EQ(memcmp(outcome.Requests[2].Record.VolumeLabel, "FAKE DRIVE FAT16   ", 19), 0);
  EXPECT_EQ(SerialOf(outcome.Requests[2].Record), 0x12AB34CDu);
  EXPECT_EQ(outcome.Requests[3].Kind, 'G');
}

struct EntryCase {
  const char* Name;
  std::vector<fake::Key> Keys;  // after "d" and "y"
  std::string Echo;
  uint32_t Serial;
};

// Name the case in test output rather than dumping its bytes.
void PrintTo(const EntryCase& test, std::ostream* out) { *out << test.Name; }

class DigitEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(DigitEntry, EchoesAcceptedDigitsAndWritesTheirValue) {
  fake::Machine machine = MachineWithDriveD(0xFFFFFFFF);
  machine.Keys = Then(fake::Chars("dy"), GetParam().Keys);
  const fake::Outcome outcome = fake::Run(machine);
  EXPECT_EQ(outcome.Lines[10], GetParam().Echo);
  EXPECT_EQ(outcome.Lines[12], Changed);
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(SerialOf(outcome.Drives[4].Record), GetParam().Serial);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DigitEntry,
    testing::Values(EntryCase{"LowerCaseEchoesUpper", fake::Chars("a1b2c3d4"), "A1B2C3D4", 0xA1B2C3D4},
                    // Letters past F, punctuation, space, Enter, Backspace and Escape leave no trace.
                    EntryCase{"DroppedKeys", fake::Chars("g0z \r\b\x1b-9.8G7$6X5q4H3p2"), "09876543", 0x09876543},
                    EntryCase{"Zero", fake::Chars("00000000"), "00000000", 0},
                    // F7 to F10 send scan codes 41h to 44h, the codes of A to D; F1 (3Bh) and Up (48h) do not
                    // count, and the 0 before each scan code is dropped.
                    EntryCase{"ScanCodesThatAreDigits",
                              {Extended(0x41), Extended(0x42), Extended(0x3B), Extended(0x43), Extended(0x44),
                               Extended(0x48), Char('1'), Char('2'), Char('3'), Char('4')},
                              "ABCD1234",
                              0xABCD1234},
                    // Shift-F3 (56h) is V, dropped; Alt-3 (7Ah) is z, dropped; Ctrl-F3 (60h) is the backquote.
                    EntryCase{"ScanCodesThatAreNot",
                              {Extended(0x56), Extended(0x7A), Extended(0x60), Char('f'), Char('e'), Char('d'),
                               Char('c'), Char('b'), Char('a'), Char('9'), Char('8')},
                              "FEDCBA98",
                              0xFEDCBA98}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.Name); });

TEST(SerialEntry, NinthKeyTypedAheadIsNeverRead) {
  fake::Machine machine = MachineWithDriveD(1);
  machine.Keys = fake::Chars("dy123456789");
  const fake::Outcome outcome = fake::Run(machine);
  EXPECT_EQ(outcome.KeysRead, 10u);
  EXPECT_EQ(outcome.Lines[10], "12345678");
  EXPECT_EQ(SerialOf(outcome.Drives[4].Record), 0x12345678u);
  EXPECT_EQ(outcome.ExitCode, 0);
}

TEST(SerialEntry, EntryWaitsForTheEighthDigit) {
  fake::Machine machine = MachineWithDriveD(1);
  machine.Keys = Then(fake::Chars("dy1234567"), {Char(13), Char(13)});
  const fake::Outcome outcome = fake::Run(machine);
  EXPECT_EQ(outcome.ExitCode, 256) << "still waiting for a digit";
  EXPECT_EQ(outcome.Requests.size(), 1u);
}

struct FailureCase {
  const char* Name;
  bool DrivePresent;
  bool RefuseSet;
  bool SetWritesNothing;
  size_t SetRequests;
  bool SetAnswersAsARead = false;
};

// Name the case in test output rather than dumping its bytes.
void PrintTo(const FailureCase& test, std::ostream* out) { *out << test.Name; }

class FailedChange : public testing::TestWithParam<FailureCase> {};

// A change that did not take effect says so, and ends with exit code 1.
TEST_P(FailedChange, ShowsTheFailureLine) {
  fake::Machine machine = MachineWithDriveD(0x11111111);
  machine.Drives[4].Present = GetParam().DrivePresent;
  machine.Drives[4].RefuseSet = GetParam().RefuseSet;
  machine.Drives[4].SetWritesNothing = GetParam().SetWritesNothing;
  machine.Drives[4].SetAnswersAsARead = GetParam().SetAnswersAsARead;
  machine.Keys = fake::Chars("dy12345678");
  const fake::Outcome outcome = fake::Run(machine);
  EXPECT_EQ(outcome.Lines[10], "12345678");
  EXPECT_EQ(outcome.Lines[11], "");
  EXPECT_EQ(outcome.Lines[12], NotChanged);
  EXPECT_EQ(outcome.ExitCode, 1);
  size_t sets = 0;
  for (const fake::Request& request : outcome.Requests) sets += request.Kind == 'S';
  EXPECT_EQ(sets, GetParam().SetRequests);
  if (GetParam().DrivePresent) {
    EXPECT_EQ(SerialOf(outcome.Drives[4].Record), 0x11111111u);
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FailedChange,
                         testing::Values(FailureCase{"ReadFails", false, false, false, 0},
                                         FailureCase{"SetRefused", true, true, false, 1},
                                         FailureCase{"SetClaimsSuccessButWritesNothing", true, false, true, 1},
                                         FailureCase{"SetAnswersAsARead", true, false, false, 1, true}),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.Name); });

struct StoredOtherwiseCase {
  const char* Name;
  unsigned SetsStoredOtherwise;
  unsigned SetsRefusedFrom;
  unsigned ReadsFailFrom;
  uint32_t Held;  // what the drive holds at the end
};

void PrintTo(const StoredOtherwiseCase& test, std::ostream* out) { *out << test.Name; }

class StoredOtherwise : public testing::TestWithParam<StoredOtherwiseCase> {};

// A drive that keeps another value than the one handed to it reads back neither serial: the old
// one goes back by the same request with the record as first read, and is read once more. The
// answer is "not changed" whatever comes of that, and true once the old serial is back.
TEST_P(StoredOtherwise, TheOldSerialIsHandedBackAndReadAgain) {
  fake::Machine machine = MachineWithDriveD(0x1A2B3C4D);
  machine.Drives[4].SetsStoredOtherwise = GetParam().SetsStoredOtherwise;
  machine.Drives[4].StoredOtherwise = 0x00001234;
  machine.Drives[4].SetsRefusedFrom = GetParam().SetsRefusedFrom;
  machine.Drives[4].ReadsFailFrom = GetParam().ReadsFailFrom;
  const MediaIdRecord shown = machine.Drives[4].Record;
  machine.Keys = fake::Chars("dy00000000");
  const fake::Outcome outcome = fake::Run(machine);
  EXPECT_EQ(outcome.Lines[10], "00000000");
  EXPECT_EQ(outcome.Lines[12], NotChanged);
  EXPECT_EQ(outcome.ExitCode, 1);
  std::string kinds;
  for (const fake::Request& request : outcome.Requests) kinds += request.Kind;
  EXPECT_EQ(kinds, "GGSGSG");
  ASSERT_EQ(outcome.Requests.size(), 6u);
  EXPECT_EQ(SerialOf(outcome.Requests[2].Record), 0u);
  EXPECT_EQ(memcmp(&outcome.Requests[4].Record, &shown, sizeof shown), 0) << "the record as first read";
  EXPECT_EQ(SerialOf(outcome.Drives[4].Record), GetParam().Held);
}

INSTANTIATE_TEST_SUITE_P(Drives, StoredOtherwise,
                         testing::Values(StoredOtherwiseCase{"OldSerialTakenBack", 1, 0, 0, 0x1A2B3C4D},
                                         StoredOtherwiseCase{"OldSerialStoredOtherwiseToo", 2, 0, 0, 0x00001234},
                                         StoredOtherwiseCase{"OldSerialRefused", 1, 2, 0, 0x00001234},
                                         StoredOtherwiseCase{"ReadAfterTheOldSerialFails", 1, 0, 4, 0x1A2B3C4D}),
                         [](const testing::TestParamInfo<StoredOtherwiseCase>& info) {
                           return std::string(info.param.Name);
                         });

// A drive that keeps the old serial needs nothing handed back: one set, the read-back, done.
TEST(StoredOtherwise, ADriveThatReadsBackTheOldSerialIsHandedNothingMore) {
  fake::Machine machine = MachineWithDriveD(0x1A2B3C4D);
  machine.Drives[4].SetsStoredOtherwise = 1;
  machine.Drives[4].StoredOtherwise = 0x1A2B3C4D;
  machine.Keys = fake::Chars("dy00000000");
  const fake::Outcome outcome = fake::Run(machine);
  std::string kinds;
  for (const fake::Request& request : outcome.Requests) kinds += request.Kind;
  EXPECT_EQ(kinds, "GGSG");
  EXPECT_EQ(outcome.Lines[12], NotChanged);
  EXPECT_EQ(outcome.ExitCode, 1);
}

TEST(SerialEntry, BreakDuringEntryLeavesTheDriveUntouched) {
  fake::Machine machine = MachineWithDriveD(0x11111111);
  machine.Keys = Then(fake::Chars("dy1234"), {fake::BreakKey(), Char('5')});
  const fake::Outcome outcome = fake::Run(machine);
  EXPECT_EQ(outcome.Lines[10], "1234^C");
  EXPECT_EQ(outcome.ExitCode, 255);
  EXPECT_EQ(outcome.Requests.size(), 1u);
  EXPECT_EQ(SerialOf(outcome.Drives[4].Record), 0x11111111u);
}

}  // namespace
