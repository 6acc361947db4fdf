// SPDX-License-Identifier: MIT
// The conversation up to the question and the decline line, screen line by screen line.
#include <gtest/gtest.h>

#include "tests/dialogue/fake_machine.h"

namespace {

using fake::Char;
using fake::Extended;

const char Title[] = "Tarnivel By Vostrel...";
const char Prompt[] = "Enter the drive letter you want to change";
const char Question[] = "Do you want to change it Y/N";
const char Decline[] = "You decided against changing your drives serial number.";

// Drive C: holds 12AB34CD and is the default; Z: holds 0000ABCD; A: is present but unreadable
// is modelled by leaving it out.
fake::Machine StandardMachine() {
  fake::Machine machine;
  machine.Drives[3].Present = true;
  machine.Drives[3].Record = fake::RecordWithSerial(0x12AB34CD);
  machine.Drives[26].Present = true;
  machine.Drives[26].Record = fake::RecordWithSerial(0x0000ABCD);
  machine.DefaultDrive = 3;
  return machine;
}

struct DriveKeyCase {
  const char* Name;
  std::vector<fake::Key> Keys;
  std::string DriveLine;
  std::string SerialLine;
  uint8_t DriveAsked;
};

// Name the case in test output rather than dumping its bytes.
void PrintTo(const DriveKeyCase& test, std::ostream* out) { *out << test.Name; }

class DriveKey : public testing::TestWithParam<DriveKeyCase> {};

TEST_P(DriveKey, ShowsNumberAndSerialThenDeclines) {
  fake::Machine machine = StandardMachine();
  machine.Keys = GetParam().Keys;
  const fake::Outcome outcome = fake::Run(machine);
  const std::vector<std::string> expected = {
      Title, "", Prompt, "", GetParam().DriveLine, "", GetParam().SerialLine, Question, "", Decline,
  };
  EXPECT_EQ(fake::UsedLines(outcome), expected);
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(outcome.KeysRead, GetParam().Keys.size());
  ASSERT_EQ(outcome.Requests.size(), 1u) << "one read, and no set request on a no";
  EXPECT_EQ(outcome.Requests[0].Kind, 'G');
  EXPECT_EQ(outcome.Requests[0].Drive, GetParam().DriveAsked);
  // The cursor rests at the start of the line below the decline line.
  EXPECT_EQ(outcome.CursorRow, 10u);
  EXPECT_EQ(outcome.CursorColumn, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DriveKey,
    testing::Values(
        DriveKeyCase{
            "LowerC", {Char('c'), Char('n')}, "C which is drive number 3", "Your C:\\ Drive's Serial is:- 12AB34CD", 3},
        DriveKeyCase{
            "UpperC", {Char('C'), Char('N')}, "C which is drive number 3", "Your C:\\ Drive's Serial is:- 12AB34CD", 3},
        DriveKeyCase{
            "Z", {Char('z'), Char('n')}, "Z which is drive number 26", "Your Z:\\ Drive's Serial is:- 0000ABCD", 26},
        // A key that is no letter reads the default drive, shown as drive number 0.
        DriveKeyCase{
            "Digit", {Char('5'), Char('n')}, "5 which is drive number 0", "Your 5:\\ Drive's Serial is:- 12AB34CD", 0},
        // F1 gives 0 (drawn as a blank), then its scan code 3Bh (";") answers the question: no.
        DriveKeyCase{
            "FunctionKey", {Extended(0x3B)}, "  which is drive number 0", "Your  :\\ Drive's Serial is:- 12AB34CD", 0},
        // A drive that fails the read shows an empty serial; the question still follows.
        DriveKeyCase{"UnreadableDrive",
                     {Char('q'), Char('x')},
                     "Q which is drive number 17",
                     "Your Q:\\ Drive's Serial is:-",
                     17},
        // Enter, Escape and other keys decline exactly as n does.
        DriveKeyCase{"EnterDeclines",
                     {Char('c'), Char(13)},
                     "C which is drive number 3",
                     "Your C:\\ Drive's Serial is:- 12AB34CD",
                     3},
        DriveKeyCase{"EscapeDeclines",
                     {Char('c'), Char(27)},
                     "C which is drive number 3",
                     "Your C:\\ Drive's Serial is:- 12AB34CD",
                     3},
        DriveKeyCase{"ExtendedDeclines",
                     {Char('c'), Extended(0x48)},
                     "C which is drive number 3",
                     "Your C:\\ Drive's Serial is:- 12AB34CD",
                     3}),
    [](const testing::TestParamInfo<DriveKeyCase>& info) { return std::string(info.param.Name); });

TEST(DriveKey, UnreadableDriveEndsTheSerialLineAfterItsSpace) {
  fake::Machine machine = StandardMachine();
  machine.Keys = {Char('q'), Char('n')};
  const fake::Outcome outcome = fake::Run(machine);
  EXPECT_NE(outcome.Transcript.find("Your Q:\\ Drive's Serial is:- \r\nDo you"), std::string::npos);
}

TEST(DriveKey, ScanCodeOfYAnswersYes) {
  // Shift-F6 is 0 then 59h, the code of Y: the question takes it as a yes.
  fake::Machine machine = StandardMachine();
  machine.Keys = {Extended(0x59)};
  for (const fake::Key& key : fake::Chars("0123ABCD")) machine.Keys.push_back(key);
  const fake::Outcome outcome = fake::Run(machine);
  EXPECT_EQ(outcome.Lines[4], "  which is drive number 0");
  EXPECT_EQ(outcome.Lines[9], "Enter an 8 Digit Hexadecimal Serial number");
  EXPECT_EQ(outcome.Lines[10], "0123ABCD");
  EXPECT_EQ(outcome.ExitCode, 0);
}

TEST(BreakRequest, AtTheDrivePromptEndsWithCaretC) {
  fake::Machine machine = StandardMachine();
  machine.Keys = {fake::BreakKey(), Char('c')};
  const fake::Outcome outcome = fake::Run(machine);
  const std::vector<std::string> expected = {Title, "", Prompt, "", "^C"};
  EXPECT_EQ(fake::UsedLines(outcome), expected);
  EXPECT_EQ(outcome.ExitCode, 255);
  EXPECT_EQ(outcome.KeysRead, 1u);
  EXPECT_TRUE(outcome.Requests.empty());
}

TEST(BreakRequest, AtTheQuestionEndsBeforeAnyChange) {
  fake::Machine machine = StandardMachine();
  machine.Keys = {Char('c'), fake::BreakKey(), Char('y')};
  const fake::Outcome outcome = fake::Run(machine);
  EXPECT_EQ(outcome.Lines[8], "^C");
  EXPECT_EQ(outcome.ExitCode, 255);
  ASSERT_EQ(outcome.Requests.size(), 1u);
  EXPECT_EQ(outcome.Requests[0].Kind, 'G');
}

}  // namespace
