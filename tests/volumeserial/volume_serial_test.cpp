// SPDX-License-Identifier: MIT
// The serial read as text, and the write with its read-back, on the in-memory PC.
#include <gtest/gtest.h>

#include "tests/dialogue/fake_machine.h"

namespace {

struct ReadCase {
  uint32_t Serial;
  const char* Text;
};

// Name the case in test output rather than dumping its bytes.
void PrintTo(const ReadCase& test, std::ostream* out) { *out << test.Text; }

class SerialRead : public testing::TestWithParam<ReadCase> {};

// Shown through the dialogue's serial line, the one place the text reaches the user.
TEST_P(SerialRead, ShowsEightUpperCaseDigits) {
  fake::Machine machine;
  machine.Drives[1].Present = true;
  machine.Drives[1].Record = fake::RecordWithSerial(GetParam().Serial);
  machine.Keys = fake::Chars("an");
  const fake::Outcome outcome = fake::Run(machine);
  EXPECT_EQ(outcome.Lines[6], std::string("Your A:\\ Drive's Serial is:- ") + GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(Serials, SerialRead,
                         testing::Values(ReadCase{0x0000ABCD, "0000ABCD"}, ReadCase{0, "00000000"},
                                         ReadCase{0xFFFFFFFF, "FFFFFFFF"}, ReadCase{0x12345678, "12345678"},
                                         ReadCase{0x9ABCDEF0, "9ABCDEF0"}));

TEST(SerialRead, RecordBytesAreLeastSignificantFirst) {
  fake::Machine machine;
  machine.Drives[1].Present = true;
  const uint8_t bytes[4] = {0x78, 0x56, 0x34, 0x12};
  memcpy(machine.Drives[1].Record.SerialNumber, bytes, 4);
  machine.Keys = fake::Chars("an");
  EXPECT_EQ(fake::Run(machine).Lines[6], "Your A:\\ Drive's Serial is:- 12345678");
}

TEST(SerialWrite, DefaultDriveIsWrittenAsDriveZero) {
  fake::Machine machine;
  machine.Drives[2].Present = true;
  machine.Drives[2].Record = fake::RecordWithSerial(5);
  machine.DefaultDrive = 2;
  machine.Keys = fake::Chars("1y00000000");
  const fake::Outcome outcome = fake::Run(machine);
  ASSERT_EQ(outcome.Requests.size(), 4u);
  for (const fake::Request& request : outcome.Requests) EXPECT_EQ(request.Drive, 0);
  EXPECT_EQ(outcome.Lines[6], "Your 1:\\ Drive's Serial is:- 00000005");
  EXPECT_EQ(outcome.Lines[12], "Your drives serial has been succesfully changed.");
  const uint8_t zero[4] = {};
  EXPECT_EQ(memcmp(outcome.Drives[2].Record.SerialNumber, zero, 4), 0);
}

}  // namespace
