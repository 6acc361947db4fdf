// SPDX-License-Identifier: MIT
// VOLSER.COM itself, run on the PC model over real mkfs.fat images: what it shows, what it asks
// DOS for, register by register, and what it leaves behind in the interrupt table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/dos/layout.h"
#include "tests/dos/pc_model.h"
#include "tests/host/test_images.h"

namespace {

using pc::Chars;
using pc::Extended;

const std::vector<std::string> Shown = {
    "Tarnivel By Vostrel...",    "", "Enter the drive letter you want to change", "",
    "C which is drive number 3", "", "Your C:\\ Drive's Serial is:- DEADBEEF",    "Do you want to change it Y/N",
};
const char Declined[] = "You decided against changing your drives serial number.";
const char EntryPrompt[] = "Enter an 8 Digit Hexadecimal Serial number";
const char Changed[] = "Your drives serial has been succesfully changed.";
const char NotChanged[] = "Your drives serial could not be changed.";

std::vector<std::string> Then(std::vector<std::string> lines, std::initializer_list<std::string> more) {
  lines.insert(lines.end(), more);
  return lines;
}

std::vector<pc::Key> Keys(std::initializer_list<std::vector<pc::Key>> groups) {
  std::vector<pc::Key> keys;
  for (const auto& group : groups) keys.insert(keys.end(), group.begin(), group.end());
  return keys;
}

class DosProgram : public testing::Test {
 protected:
  void SetUp() override {
    driveC = images::MakeVolume(folder, "c.img", 32, 0xDEADBEEF, 40960);
    machine.Drives = {{'C', driveC}};
  }
  pc::Run RunIt() {
    before = images::ReadFile(driveC);
    pc::Run run = pc::RunProgram(VOLSER_COM, machine);
    EXPECT_NE(run.End, pc::Run::Fault) << run.FaultText;
    return run;
  }
  void ExpectUnchanged() { EXPECT_EQ(images::ReadFile(driveC), before) << "the image must be as it was"; }

  images::ScratchFolder folder;
  std::string driveC;
  pc::Machine machine;
  std::vector<uint8_t> before;
};

TEST_F(DosProgram, ShowsTheSerialAndDeclines) {
  machine.Keys = Chars("cn");
  const pc::Run run = RunIt();
  ASSERT_EQ(run.End, pc::Run::Exited);
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Lines, Then(Shown, {"", Declined}));
  ExpectUnchanged();
  // Exactly one read request, with the registers DOS defines for it.
  const std::vector<pc::Call> disk = run.DiskCalls();
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(disk[0].Ax, 0x440D);
  EXPECT_EQ(disk[0].Bx, 3);
  EXPECT_EQ(disk[0].Cx, 0x0866);
  EXPECT_EQ(disk[0].Ds, pc::ProgramSegment);
  EXPECT_FALSE(disk[0].CarrySet);
}

TEST_F(DosProgram, ChangesTheSerialAsTheExampleShows) {
  machine.Keys = Keys({Chars("cy12xab;34cd")});
  const pc::Run run = RunIt();
  ASSERT_EQ(run.End, pc::Run::Exited);
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Lines, Then(Shown, {"", EntryPrompt, "12AB34CD", "", Changed}));
  EXPECT_EQ(images::SerialByMinfo(driveC), "12AB34CD");
  EXPECT_EQ(images::SerialByBlkid(driveC), "12AB-34CD");
  // The serial of the boot sector and of its backup in sector 6, and nothing else.
  EXPECT_EQ(images::Differences(before, images::ReadFile(driveC)),
            std::vector<size_t>({0x43, 0x44, 0x45, 0x46, 0xC43, 0xC44, 0xC45, 0xC46}));
  const images::CommandResult fsck = images::CheckByFsck(driveC);
  EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;

  // Shown, read afresh, set, read back: the set hands over the fresh record with the new value.
  const std::vector<pc::Call> disk = run.DiskCalls();
  ASSERT_EQ(disk.size(), 4u);
  for (size_t index : {0, 1, 3}) {
    EXPECT_EQ(disk[index].Ax, 0x440D);
    EXPECT_EQ(disk[index].Cx, 0x0866);
  }
  const pc::Call& set = disk[2];
  EXPECT_EQ(set.Ax, 0x6901);
  EXPECT_EQ(set.Bx, 3);
  EXPECT_EQ(set.Ds, pc::ProgramSegment);
  EXPECT_FALSE(set.CarrySet);
  std::array<uint8_t, 25> expected = disk[1].Record;
  const uint8_t newSerial[4] = {0xCD, 0x34, 0xAB, 0x12};
  std::copy(newSerial, newSerial + 4, expected.begin() + 2);
  EXPECT_EQ(set.Record, expected);
  EXPECT_EQ(std::string(set.Record.begin() + 17, set.Record.end()), "FAT32   ");
  EXPECT_EQ(disk[3].Record, expected);
}

// A program run before may leave the display on another page (INT 10h AH=05h): the conversation
// is on the page the user sees, from its top row, echoed letters and digits too.
TEST_F(DosProgram, TheConversationIsOnThePageOnDisplay) {
  machine.DisplayPage = 1;
  machine.Keys = Chars("cy12345678");
  pc::Run run = RunIt();
  ASSERT_EQ(run.End, pc::Run::Exited);
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Lines, Then(Shown, {"", EntryPrompt, "12345678", "", Changed}));
  machine.DisplayPage = 7;
  machine.Keys = Chars("cn");
  run = RunIt();
  ASSERT_EQ(run.End, pc::Run::Exited);
  std::vector<std::string> shown = Shown;
  shown[6] = "Your C:\\ Drive's Serial is:- 12345678";
  EXPECT_EQ(run.Lines, Then(shown, {"", Declined}));
}

// Left in a graphics mode by a program run before (CGA mode 4, EGA's 0Dh): the echoed letter and
// digits are drawn in a colour that shows, and the cleared screen is black.
TEST_F(DosProgram, InAGraphicsModeEveryCharacterShowsOnABlackScreen) {
  const std::vector<uint8_t> original = images::ReadFile(driveC);
  for (const uint8_t mode : {4, 5, 6, 0x0D, 0x12}) {
    SCOPED_TRACE(static_cast<int>(mode));
    images::WriteFile(driveC, original);
    machine.VideoMode = mode;
    machine.Keys = Chars("cy12345678");
    const pc::Run run = RunIt();
    ASSERT_EQ(run.End, pc::Run::Exited) << run.FaultText;
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Lines, Then(Shown, {"", EntryPrompt, "12345678", "", Changed}));
  }
}

TEST_F(DosProgram, ExtendedKeysCountByTheirScanCodes) {
  // Shift-F6 (scan 59h, 'Y') at the drive prompt: code 0, drive 0, and its scan code says yes.
  // F7 to F10 (41h to 44h) are A to D in the entry; a ninth key typed ahead stays unread.
  machine.Keys = Keys({{Extended(0x59)},
                       Chars("12"),
                       {Extended(0x41), Extended(0x42)},
                       Chars("34"),
                       {Extended(0x43), Extended(0x44)},
                       Chars("5")});
  const pc::Run run = RunIt();
  ASSERT_EQ(run.End, pc::Run::Exited);
  EXPECT_EQ(run.ExitCode, 0);
  ASSERT_GE(run.Lines.size(), 7u);
  EXPECT_EQ(run.Lines[4], std::string(1, '\0') + " which is drive number 0");
  EXPECT_EQ(run.Lines[6], std::string("Your ") + '\0' + ":\\ Drive's Serial is:- DEADBEEF");
  EXPECT_EQ(std::vector<std::string>(run.Lines.begin() + 7, run.Lines.end()),
            std::vector<std::string>({"Do you want to change it Y/N", "", EntryPrompt, "12AB34CD", "", Changed}));
  EXPECT_EQ(run.KeysRead, 9u);
  EXPECT_EQ(images::SerialByMinfo(driveC), "12AB34CD");
}

TEST_F(DosProgram, AFailedChangeSaysSo) {
  struct Case {
    const char* Name;
    std::string Keys;
    bool WritesNothing;
    size_t SetRequests;
  };
  for (const Case& test :
       {Case{"missing drive", "qy12345678", false, 0}, Case{"kernel that writes nothing", "cy12345678", true, 1}}) {
    SCOPED_TRACE(test.Name);
    machine.Keys = Chars(test.Keys);
    machine.SetWritesNothing = test.WritesNothing;
    const pc::Run run = RunIt();
    ASSERT_EQ(run.End, pc::Run::Exited);
    EXPECT_EQ(run.ExitCode, 1);
    ASSERT_FALSE(run.Lines.empty());
    EXPECT_EQ(run.Lines.back(), NotChanged);
    size_t sets = 0;
    for (const pc::Call& call : run.DiskCalls()) sets += call.Ax == 0x6901;
    EXPECT_EQ(sets, test.SetRequests) << "no set request after a failed read";
    ExpectUnchanged();
  }
}

// Serials 00000000 and FFFFFFFF, on a kernel that stores what it is handed and on one that
// stores 00001234h for 0, as DOSBox-X does, and for the old serial too: "changed" only when the
// image holds the new serial; a drive that holds neither is handed the old one back by the same
// request, with the record as first read, and read again.
TEST_F(DosProgram, ZeroAllOnesAndAKernelThatStoresAnotherSerial) {
  struct Case {
    const char* Name;
    std::string Keys;
    std::map<uint32_t, uint32_t> StoredInstead;
    int ExitCode;
    std::string SerialAfter;  // as minfo prints it
    const char* Requests;     // G the read, S the set
  };
  const Case cases[] = {
      {"zero", "cy00000000", {}, 0, "00000000", "GGSG"},
      {"all ones", "cyffffffff", {}, 0, "FFFFFFFF", "GGSG"},
      {"zero stored as 1234h", "cy00000000", {{0, 0x1234}}, 1, "DEADBEEF", "GGSGSG"},
      {"zero and the old serial stored as 1234h",
       "cy00000000",
       {{0, 0x1234}, {0xDEADBEEF, 0x1234}},
       1,
       "00001234",
       "GGSGSG"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    driveC = images::MakeVolume(folder, std::string(test.Name) + ".img", 32, 0xDEADBEEF, 40960);
    machine.Drives = {{'C', driveC}};
    machine.Keys = Chars(test.Keys);
    machine.StoredInstead = test.StoredInstead;
    const pc::Run run = RunIt();
    ASSERT_EQ(run.End, pc::Run::Exited);
    EXPECT_EQ(run.ExitCode, test.ExitCode);
    ASSERT_FALSE(run.Lines.empty());
    EXPECT_EQ(run.Lines.back(), test.ExitCode == 0 ? Changed : NotChanged);
    EXPECT_EQ(images::SerialByMinfo(driveC), test.SerialAfter);
    const images::CommandResult fsck = images::CheckByFsck(driveC);
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
    const std::vector<size_t> changed = images::Differences(before, images::ReadFile(driveC));
    if (test.SerialAfter == "DEADBEEF") {
      EXPECT_TRUE(changed.empty()) << "the image must be as it was";
    } else {
      EXPECT_EQ(changed, std::vector<size_t>({0x43, 0x44, 0x45, 0x46, 0xC43, 0xC44, 0xC45, 0xC46}));
    }
    const std::vector<pc::Call> disk = run.DiskCalls();
    std::string requests;
    for (const pc::Call& call : disk) requests += call.Ax == 0x6901 ? 'S' : 'G';
    EXPECT_EQ(requests, test.Requests);
    if (disk.size() == 6) {
      EXPECT_EQ(disk[4].RecordHandedOver, disk[1].Record) << "the record as first read";
    }
  }
}

TEST_F(DosProgram, CriticalErrorsAreAnsweredWithFail) {
  // The drive is not ready: DOS asks our INT 24h handler, which must fail the request without
  // a question, so the serial is empty and nothing is set.
  machine.CriticalErrorDrives = {3};
  machine.Keys = Chars("cy12345678");
  const pc::Run run = RunIt();
  ASSERT_EQ(run.End, pc::Run::Exited);
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.CriticalErrorAnswers, std::vector<uint8_t>({3, 3}));
  ASSERT_GE(run.Lines.size(), 7u);
  EXPECT_EQ(run.Lines[6], "Your C:\\ Drive's Serial is:-");
  EXPECT_EQ(run.Lines.back(), NotChanged);
  for (const pc::Call& call : run.DiskCalls()) EXPECT_EQ(call.Ax, 0x440D);
  ExpectUnchanged();
}

TEST_F(DosProgram, BreakEndsWithCaretCAndLeavesTheDriveAlone) {
  struct Case {
    const char* Name;
    std::vector<pc::Key> Keys;
    std::string LastLine;
  };
  for (const Case& test :
       {Case{"Ctrl-Break at the drive prompt", {pc::CtrlBreak()}, "^C"},
        Case{"Ctrl-C at the question", Keys({Chars("c"), {{DOS_KEY_CONTROL_C, false}}}), "^C"},
        Case{"Ctrl-Break in the entry", Keys({Chars("cy12"), {pc::CtrlBreak()}, Chars("345678")}), "12^C"}}) {
    SCOPED_TRACE(test.Name);
    machine.Keys = test.Keys;
    const pc::Run run = RunIt();
    ASSERT_EQ(run.End, pc::Run::Exited);
    EXPECT_EQ(run.ExitCode, 255);
    ASSERT_FALSE(run.Lines.empty());
    EXPECT_EQ(run.Lines.back(), test.LastLine) << "one ^C, ours, and no second one";
    EXPECT_EQ(run.CursorColumn, 0u);
    for (const pc::Call& call : run.DiskCalls()) EXPECT_EQ(call.Ax, 0x440D);
    EXPECT_EQ(run.VectorsAtEnd, run.VectorsAtStart);
    EXPECT_TRUE(run.BreakCheckingAtEnd);
    ExpectUnchanged();
  }
}

TEST_F(DosProgram, HandlersAreInstalledAtStartAndRestoredAtTheEnd) {
  machine.Keys = Chars("cn");
  const pc::Run run = RunIt();
  ASSERT_EQ(run.End, pc::Run::Exited);
  const std::vector<pc::Call> disk = run.DiskCalls();
  ASSERT_FALSE(disk.empty());
  // By the first disk request the critical-error handler is ours, and DOS's own break check,
  // which would print a second ^C, is off.
  EXPECT_EQ(disk[0].CriticalErrorVector >> 16, uint32_t{pc::ProgramSegment});
  EXPECT_NE(disk[0].CriticalErrorVector, run.VectorsAtStart[0x24]);
  EXPECT_FALSE(disk[0].BreakChecking);
  // Only the three vectors of ours were touched, and all are back.
  std::set<unsigned> set;
  for (const pc::Call& call : run.Calls)
    if (call.Vector == 0x21 && call.Ax >> 8 == 0x25) set.insert(call.Ax & 0xFF);
  EXPECT_EQ(set, std::set<unsigned>({0x1B, 0x23, 0x24}));
  EXPECT_EQ(run.VectorsAtEnd, run.VectorsAtStart);
  EXPECT_TRUE(run.BreakCheckingAtEnd);
}

TEST(DosProgramFile, FitsTheSizeBudget) {
  struct stat status;
  ASSERT_EQ(stat(VOLSER_COM, &status), 0);
  EXPECT_GT(status.st_size, 256);
  EXPECT_LE(status.st_size, DOS_COM_BUDGET);
}

}  // namespace
