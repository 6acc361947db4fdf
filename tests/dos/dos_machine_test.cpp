// SPDX-License-Identifier: MIT
// VOLSER.COM on the PCs DOS users really have: any processor it can be started on, a block of
// memory smaller than a segment, a BIOS that keeps only 16-bit registers, a kernel that answers
// for disks formatted before DOS 4.0, breaks that must leave nothing behind.
#include <gtest/gtest.h>

#include "platform/dos/layout.h"
#include "tests/dos/pc_model.h"
#include "tests/host/test_images.h"

namespace {

using pc::Chars;

const char NotChanged[] = "Your drives serial could not be changed.";

bool HasLine(const pc::Run& run, const std::string& text) {
  for (const std::string& line : run.Lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

bool TookVectors(const pc::Run& run) {
  for (const pc::Call& call : run.Calls)
    if (call.Vector == 0x21 && call.Ax >> 8 == 0x25) return true;
  return false;
}

class DosMachine : public testing::Test {
 protected:
  void SetUp() override {
    driveC = images::MakeVolume(folder, "c.img", 16, 0xDEADBEEF, 16384);
    machine.Drives = {{'C', driveC}};
    before = images::ReadFile(driveC);
  }
  bool Unchanged() { return images::ReadFile(driveC) == before; }

  images::ScratchFolder folder;
  std::string driveC;
  pc::Machine machine;
  std::vector<uint8_t> before;
};

TEST_F(DosMachine, OlderProcessorsAreToldAndNothingIsTakenOver) {
  for (const auto processor : {pc::Machine::I8086, pc::Machine::I286}) {
    SCOPED_TRACE(processor == pc::Machine::I8086 ? "8086" : "286");
    machine.Cpu = processor;
    machine.Keys = Chars("cn");
    const pc::Run run = pc::RunProgram(VOLSER_COM, machine);
    ASSERT_EQ(run.End, pc::Run::Exited) << run.FaultText;
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_TRUE(HasLine(run, "VOLSER needs a 386 or later.")) << run.Lines.back();
    EXPECT_FALSE(TookVectors(run));
    EXPECT_EQ(run.KeysRead, 0u);
    EXPECT_EQ(run.VectorsAtEnd, run.VectorsAtStart);
  }
}

// From a block far too small up to a whole segment: every run either refuses with exit code 2
// or runs the conversation, and none writes past the end of its block.
TEST_F(DosMachine, EveryBlockSizeIsRefusedOrEnoughAndNoneIsOverrun) {
  unsigned smallestThatRuns = 0;
  for (unsigned paragraphs = 0x60; paragraphs <= DOS_SEGMENT_PARAGRAPHS; paragraphs += paragraphs < 0x200 ? 1 : 0x100) {
    SCOPED_TRACE("paragraphs " + std::to_string(paragraphs));
    machine.MemoryTop = static_cast<uint16_t>(pc::ProgramSegment + paragraphs);
    machine.Keys = Chars("cy12345678");
    const pc::Run run = pc::RunProgram(VOLSER_COM, machine);
    ASSERT_EQ(run.End, pc::Run::Exited) << run.FaultText;
    EXPECT_FALSE(run.WroteOutsideBlock);
    if (run.ExitCode == 2) {
      EXPECT_TRUE(HasLine(run, "Not enough memory for VOLSER.")) << run.Lines.back();
      EXPECT_FALSE(TookVectors(run));
      EXPECT_EQ(smallestThatRuns, 0u) << "a larger block was refused after a smaller one ran";
      continue;
    }
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Lines.back(), "Your drives serial has been succesfully changed.");
    EXPECT_EQ(images::SerialByMinfo(driveC), "12345678");
    if (smallestThatRuns == 0) smallestThatRuns = paragraphs;
  }
  EXPECT_GT(smallestThatRuns, 0x60u);
  EXPECT_LT(smallestThatRuns, 0x200u) << "the program should need far less than 8 KiB";
}

TEST_F(DosMachine, TheStackStaysClearOfTheProgram) {
  machine.Keys = Chars("cy12345678");
  const pc::Run run = pc::RunProgram(VOLSER_COM, machine);
  ASSERT_EQ(run.End, pc::Run::Exited) << run.FaultText;
  // The deepest the stack went, in a whole segment: well within the kilobyte kept for it.
  EXPECT_GT(run.LowestStack, 0xFFFF - DOS_PROGRAM_STACK_BYTES);
}

TEST_F(DosMachine, ADiskWithoutAnExtendedBootRecordHasNoSerial) {
  machine.NoExtendedBootRecord = true;
  machine.Keys = Chars("cy12345678");
  const pc::Run run = pc::RunProgram(VOLSER_COM, machine);
  ASSERT_EQ(run.End, pc::Run::Exited) << run.FaultText;
  EXPECT_EQ(run.ExitCode, 1);
  ASSERT_GE(run.Lines.size(), 7u);
  EXPECT_EQ(run.Lines[6], "Your C:\\ Drive's Serial is:-");
  EXPECT_EQ(run.Lines.back(), NotChanged);
  EXPECT_FALSE(run.BootCodeOverwritten);
  for (const pc::Call& call : run.DiskCalls()) EXPECT_EQ(call.Ax, 0x440D) << "no set request at all";
}

// DOSBox 0.74 would end itself, and the user's session, at AH=69h AL=01h: there the set goes as
// the IOCTL request it wraps, and the read-back tells that nothing changed.
TEST_F(DosMachine, OnDosBox074TheSetGoesAsTheIoctlRequestAndTheTruthIsTold) {
  machine.DosBox074 = true;
  machine.Keys = Chars("cy12345678");
  const pc::Run run = pc::RunProgram(VOLSER_COM, machine);
  ASSERT_EQ(run.End, pc::Run::Exited) << run.FaultText;
  EXPECT_EQ(run.ExitCode, 1);
  ASSERT_GE(run.Lines.size(), 7u);
  EXPECT_EQ(run.Lines[6], "Your C:\\ Drive's Serial is:- 00001234");
  EXPECT_EQ(run.Lines.back(), NotChanged);
  const std::vector<pc::Call> disk = run.DiskCalls();
  ASSERT_EQ(disk.size(), 4u);
  for (size_t index : {0, 1, 3}) EXPECT_EQ(disk[index].Cx, 0x0866);
  EXPECT_EQ(disk[2].Ax, 0x440D);
  EXPECT_EQ(disk[2].Cx, 0x0846);
  EXPECT_EQ(disk[2].Bx & 0xFF, 3);
  const uint8_t newSerial[4] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_TRUE(std::equal(newSerial, newSerial + 4, disk[2].RecordHandedOver.begin() + 2));
  EXPECT_TRUE(Unchanged());
}

// Whether a disk has a serial is what its boot sector's extended signature says, read through
// DOS: 28h (a serial, no label or type) or 29h whatever its type text holds, at 26h, or at 42h on
// FAT32. The Linux build shows and changes all of these; so must VOLSER.COM.
TEST_F(DosMachine, TheExtendedSignatureDecidesWhetherThereIsASerial) {
  struct SignatureCase {
    const char* Name;
    int FatBits;
    size_t Signature;    // where the extended signature is
    uint8_t Value;       // 28h, or 29h
    uint8_t TypeFiller;  // what the type field holds, eight times over (for 28h, the label's place too)
  };
  int number = 0;
  for (const SignatureCase& test : {SignatureCase{"FAT16, signature 28h", 16, 0x26, 0x28, 0x90},
                                    SignatureCase{"FAT16, 29h, a blank type", 16, 0x26, 0x29, ' '},
                                    SignatureCase{"FAT16, 29h, a type of zeros", 16, 0x26, 0x29, 0},
                                    SignatureCase{"FAT32, 29h, a blank type", 32, 0x42, 0x29, ' '}}) {
    SCOPED_TRACE(test.Name);
    const std::string image = images::MakeVolume(folder, "signature" + std::to_string(number++) + ".img", test.FatBits,
                                                 0xDEADBEEF, test.FatBits == 32 ? 40960 : 16384);
    std::vector<uint8_t> bytes = images::ReadFile(image);
    bytes[test.Signature] = test.Value;
    const size_t typeEnd = test.Signature + 0x18;
    for (size_t at = test.Value == 0x28 ? test.Signature + 5 : typeEnd - 8; at < typeEnd; ++at)
      bytes[at] = test.TypeFiller;
    images::WriteFile(image, bytes);
    machine.Drives = {{'C', image}};
    machine.Keys = Chars("cy12345678");
    const pc::Run run = pc::RunProgram(VOLSER_COM, machine);
    ASSERT_EQ(run.End, pc::Run::Exited) << run.FaultText;
    EXPECT_EQ(run.ExitCode, 0);
    ASSERT_GE(run.Lines.size(), 7u);
    EXPECT_EQ(run.Lines[6], "Your C:\\ Drive's Serial is:- DEADBEEF");
    EXPECT_EQ(run.Lines.back(), "Your drives serial has been succesfully changed.");
    const std::vector<uint8_t> after = images::ReadFile(image);
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + test.Signature + 1, after.begin() + test.Signature + 5),
              std::vector<uint8_t>({0x78, 0x56, 0x34, 0x12}));
    // The boot sector read as DOS takes it: INT 25h with a packet, and on FAT32, which INT 25h
    // refuses there, INT 21h AX=7305h, for drive C: each time.
    const std::vector<pc::Call> reads = run.SectorReads();
    ASSERT_FALSE(reads.empty());
    for (const pc::Call& read : reads) {
      EXPECT_EQ(read.Cx, 0xFFFF);
      EXPECT_EQ(read.Vector == 0x25 ? read.Ax & 0xFF : read.Dx & 0xFF, read.Vector == 0x25 ? 2 : 3);
      EXPECT_EQ(read.CarrySet, read.Vector == 0x25 && test.FatBits == 32);
    }
  }
}

// DOSBox 0.74's absolute disk read answers success and reads nothing: no signature is seen, no
// serial shown, and no set request made.
TEST_F(DosMachine, ASectorReadThatBringsNothingBackShowsNoSerial) {
  machine.DosBox074 = true;
  machine.SectorReadsNothing = true;
  machine.Keys = Chars("cy12345678");
  const pc::Run run = pc::RunProgram(VOLSER_COM, machine);
  ASSERT_EQ(run.End, pc::Run::Exited) << run.FaultText;
  EXPECT_EQ(run.ExitCode, 1);
  ASSERT_GE(run.Lines.size(), 7u);
  EXPECT_EQ(run.Lines[6], "Your C:\\ Drive's Serial is:-");
  EXPECT_EQ(run.Lines.back(), NotChanged);
  for (const pc::Call& call : run.DiskCalls()) EXPECT_EQ(call.Cx, 0x0866) << "no set request at all";
  EXPECT_TRUE(Unchanged());
}

TEST_F(DosMachine, TheReadAsksForInformationLevelZero) {
  machine.Keys = Chars("cy12345678");
  const pc::Run run = pc::RunProgram(VOLSER_COM, machine);
  ASSERT_EQ(run.End, pc::Run::Exited) << run.FaultText;
  for (const pc::Call& call : run.DiskCalls()) {
    if (call.Ax != 0x440D) continue;
    EXPECT_EQ(call.RecordHandedOver[0], 0);
    EXPECT_EQ(call.RecordHandedOver[1], 0);
  }
}

// Control keys show their glyph in place, as every other key does: the lines stay whole.
TEST_F(DosMachine, ControlKeysAreShownAsGlyphs) {
  struct GlyphCase {
    char Key;
    std::string DriveLine, SerialLine;
  };
  for (const GlyphCase& test :
       {GlyphCase{'\r', "\r which is drive number 0", "Your \r:\\ Drive's Serial is:- DEADBEEF"},
        GlyphCase{'\b', "\b which is drive number 0", "Your \b:\\ Drive's Serial is:- DEADBEEF"},
        GlyphCase{'\a', "\a which is drive number 0", "Your \a:\\ Drive's Serial is:- DEADBEEF"}}) {
    SCOPED_TRACE(static_cast<int>(test.Key));
    machine.Keys = Chars(std::string(1, test.Key) + "n");
    const pc::Run run = pc::RunProgram(VOLSER_COM, machine);
    ASSERT_EQ(run.End, pc::Run::Exited) << run.FaultText;
    ASSERT_EQ(run.Lines.size(), 10u);
    EXPECT_EQ(run.Lines[4], test.DriveLine);
    EXPECT_EQ(run.Lines[6], test.SerialLine);
  }
}

TEST_F(DosMachine, ABreakLeavesNeitherTheBiosFlagNorTypedKeys) {
  struct BreakCase {
    const char* Name;
    std::vector<pc::Key> Keys;
    const char* LastLine;
  };
  std::vector<pc::Key> controlCAfterTheDigits = Chars("cy12345678");
  controlCAfterTheDigits.push_back({DOS_KEY_CONTROL_C, false});
  std::vector<pc::Key> breakInTheEntry = Chars("cy12");
  breakInTheEntry.push_back(pc::CtrlBreak());
  for (const BreakCase& test :
       {BreakCase{"Ctrl-Break in the entry", breakInTheEntry, "12^C"},
        // Typed ahead, the Ctrl-C is seen at the echo of the eighth digit,
        // as DOS sees it: before the write.
        BreakCase{"Ctrl-C typed ahead after the eighth digit", controlCAfterTheDigits, "1234567^C"}}) {
    SCOPED_TRACE(test.Name);
    machine.Keys = test.Keys;
    const pc::Run run = pc::RunProgram(VOLSER_COM, machine);
    ASSERT_EQ(run.End, pc::Run::Exited) << run.FaultText;
    EXPECT_EQ(run.ExitCode, 255);
    EXPECT_EQ(run.Lines.back(), test.LastLine);
    EXPECT_EQ(run.BiosBreakFlagAtEnd & DOS_BIOS_BREAK_BIT, 0) << "DOS would act on the break again";
    EXPECT_TRUE(run.KeyboardBufferEmptyAtEnd) << "keys typed ahead of a break are dropped";
    EXPECT_TRUE(Unchanged());
    for (const pc::Call& call : run.DiskCalls()) EXPECT_EQ(call.Ax, 0x440D) << "no set request at all";
  }
}

}  // namespace
