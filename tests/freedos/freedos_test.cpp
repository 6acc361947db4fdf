// SPDX-License-Identifier: MIT
// VOLSER.COM on a real DOS kernel: FreeDOS booted from its floppy in QEMU, with mkfs.fat images
// as B:, C: and D:. One boot serves every run: AUTOEXEC.BAT starts each one, records the
// ERRORLEVEL it left and what our CHECK.COM sees afterwards, and pauses for the test, which reads
// the screen from video memory and types the keys. The images are checked on Linux at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <tuple>

#include "tests/freedos/qemu_pc.h"
#include "tests/host/test_images.h"

namespace {

struct FreeDosRun {
  const char* Name;
  const char* Command;       // the batch line that starts it
  const char* Keys;          // typed once the drive prompt shows; "" for a run that never asks
  const char* BreakAtRow;    // Ctrl-Break once a row reads exactly this, or nullptr
  bool BreakOn;              // run with BREAK ON, so that DOS itself checks at every call
  const char* Floppy = "B";  // the image in the second floppy drive for the run
};

// C: is a FAT16 partition (type 0Eh) and D: a FAT32 one (0Ch), each at 1 MiB on its own hard
// disk; B: a FAT12 floppy formatted as before DOS 4.0, with no extended boot record, swapped for
// floppies whose extended boot record has the signature 28h (a serial, no label or type) or 29h
// with a type field of blanks or of zeros.
const FreeDosRun Runs[] = {
    {"Declined", "VOLSER", "cn", nullptr, false},
    {"ChangedFat16", "VOLSER", "cy12ab34cd", nullptr, false},
    {"ChangedFat32", "VOLSER", "dy87654321", nullptr, false},
    {"MissingDrive", "VOLSER", "qy12345678", nullptr, false},
    {"NoExtendedBootRecord", "VOLSER", "by12345678", nullptr, false},
    {"BreakInTheEntry", "VOLSER", "cy12", "12", false},
    {"BreakAtTheQuestionWithBreakOn", "VOLSER", "c", "Do you want to change it Y/N", true},
    {"EnterAtTheDrivePrompt", "VOLSER", "\rn", nullptr, false},
    {"TooLittleMemory98", "SHRINK 98", "", nullptr, false},
    {"TooLittleMemory9E", "SHRINK 9E", "", nullptr, false},
    {"EnoughMemory", "SHRINK 180", "cn", nullptr, false},
    {"Signature28h", "VOLSER", "by12345678", nullptr, false, "B28"},
    {"BlankType", "VOLSER", "by12345678", nullptr, false, "B29Blank"},
    {"ZeroType", "VOLSER", "by12345678", nullptr, false, "B29Zero"},
    {"ToZero", "VOLSER", "by00000000", nullptr, false, "BToZero"},
    {"ToAllOnes", "VOLSER", "byffffffff", nullptr, false, "BToAllOnes"},
    // VOLSER.COM as the DOS package installs it, in BIN.
    {"FromThePackage", "BIN\\VOLSER", "cn", nullptr, false, "B29Zero"},
    // Last: the batch file's own lines stay on page 1 from here on.
    {"PageOne", "PAGE 1\r\nVOLSER", "cn", nullptr, false, "B29Zero"},
};

constexpr uint64_t PartitionStart = 1024 * 1024;
constexpr uint32_t OriginalSerial = 0x1A2B3C4D;

struct RunResult {
  bool Finished = false;
  std::string ErrorLevel;  // as the batch file saw it: 0, 1, 2, 3-254 or 255
  std::string Check;       // CHECK.COM's line after the run
  QemuPc::Rows Screen;
};

// The ERRORLEVEL chain: IF ERRORLEVEL n holds for n and above, so the last match wins.
std::string BatchFile() {
  std::string batch = "@ECHO OFF\r\nCHECK\r\nECHO BOOTED\r\nPAUSE\r\n";
  int number = 0;
  for (const FreeDosRun& run : Runs) {
    const std::string index = std::to_string(number++);
    batch += "CLS\r\n";
    if (run.BreakOn) batch += "BREAK ON\r\n";
    batch += std::string(run.Command) + "\r\n";
    batch += "SET E=0\r\nIF ERRORLEVEL 1 SET E=1\r\nIF ERRORLEVEL 2 SET E=2\r\n";
    batch += "IF ERRORLEVEL 3 SET E=3-254\r\nIF ERRORLEVEL 255 SET E=255\r\n";
    if (run.BreakOn) batch += "BREAK OFF\r\n";
    batch += "CHECK\r\nECHO RESULT " + index + " %E%\r\nPAUSE\r\n";
  }
  return batch + "ECHO ALL RUNS DONE\r\n";
}

bool HasRow(const QemuPc::Rows& rows, const std::string& text) {
  for (const std::string& row : rows)
    if (row.find(text) != std::string::npos) return true;
  return false;
}

// The text from `start` to the end of the first row that holds it.
std::string RowFrom(const QemuPc::Rows& rows, const std::string& start) {
  for (const std::string& row : rows)
    if (row.find(start) != std::string::npos) return row.substr(row.find(start));
  return "";
}

class FreeDos : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite() {
    delete Folder;
    Folder = nullptr;
  }
  void SetUp() override {
    if (!SkipReason.empty()) GTEST_SKIP() << SkipReason;
    ASSERT_TRUE(Problem.empty()) << Problem;
  }
  static const RunResult& Result(const std::string& name) {
    static const RunResult none;
    return Results.count(name) ? Results[name] : none;
  }
  // The offsets at which an image now differs from the one the PC started with.
  static std::vector<size_t> Changed(const std::string& drive) {
    return images::Differences(Before[drive], images::ReadFile(Images[drive]));
  }

  static images::ScratchFolder* Folder;
  static std::string SkipReason, Problem, Baseline;
  static std::map<std::string, std::string> Images;
  static std::map<std::string, std::vector<uint8_t>> Before;
  static std::map<std::string, RunResult> Results;
};

images::ScratchFolder* FreeDos::Folder = nullptr;
std::string FreeDos::SkipReason, FreeDos::Problem, FreeDos::Baseline;
std::map<std::string, std::string> FreeDos::Images;
std::map<std::string, std::vector<uint8_t>> FreeDos::Before;
std::map<std::string, RunResult> FreeDos::Results;

std::string MakeImages(const images::ScratchFolder& folder, std::map<std::string, std::string>& made) {
  const std::string boot = folder.Path("boot.img"), batch = folder.Path("AUTOEXEC.BAT");
  std::ofstream(batch, std::ios::binary) << BatchFile();
  const std::string copy = "cp '" FREEDOS_FLOPPY "' '" + boot + "' && chmod u+w '" + boot + "' && mcopy -o -i '" +
                           boot + "' '" + VOLSER_COM + "' '" CHECK_COM "' '" SHRINK_COM "' '" PAGE_COM "' '" + batch +
                           "' ::";
  made["A"] = boot;
  made["B"] = images::MakeVolume(folder, "floppy.img", 12, OriginalSerial, 1440);
  made["C"] = folder.Path("fat16.img");
  made["D"] = folder.Path("fat32.img");
  const std::string disks =
      "truncate -s 20M '" + made["C"] + "' && echo 'start=2048, type=0e' | sfdisk -q '" + made["C"] +
      "' && mkfs.fat -F 16 -i 1A2B3C4D -h 2048 --offset 2048 '" + made["C"] + "' 19456 >/dev/null" +
      " && truncate -s 66M '" + made["D"] + "' && echo 'start=2048, type=0c' | sfdisk -q '" + made["D"] +
      "' && mkfs.fat -F 32 -i 1A2B3C4D -h 2048 --offset 2048 '" + made["D"] + "' 66560 >/dev/null";
  // The DOS package unpacked onto the floppy, as a package manager installs it.
  const std::string install = "mkdir '" + folder.Path("package") + "' && cd '" + folder.Path("package") +
                              "' && unzip -q '" DOS_PACKAGE "' && mcopy -s -i '" + boot + "' * ::";
  for (const std::string& command : {copy, disks, install}) {
    const images::CommandResult result = images::Run(command);
    if (result.ExitCode != 0) return command + ": " + result.Output;
  }
  // Before DOS 4.0 the boot code followed the BPB at 26h: no signature, serial, label or type.
  std::vector<uint8_t> floppy = images::ReadFile(made["B"]);
  for (size_t at = 0x26; at < 0x3E; ++at) floppy[at] = 0x90;
  images::WriteFile(made["B"], floppy);
  // Signature 28h: the serial at 27h, then boot code where a 29h record keeps label and type.
  made["B28"] = images::MakeVolume(folder, "floppy28.img", 12, OriginalSerial, 1440);
  floppy = images::ReadFile(made["B28"]);
  floppy[0x26] = 0x28;
  for (size_t at = 0x2B; at < 0x3E; ++at) floppy[at] = 0x90;
  images::WriteFile(made["B28"], floppy);
  for (const std::string name : {"BToZero", "BToAllOnes"})
    made[name] = images::MakeVolume(folder, name + ".img", 12, OriginalSerial, 1440);
  for (const auto& [name, filler] : {std::pair<std::string, uint8_t>{"B29Blank", ' '}, {"B29Zero", 0}}) {
    made[name] = images::MakeVolume(folder, name + ".img", 12, OriginalSerial, 1440);
    floppy = images::ReadFile(made[name]);
    for (size_t at = 0x36; at < 0x3E; ++at) floppy[at] = filler;
    images::WriteFile(made[name], floppy);
  }
  return "";
}

void FreeDos::SetUpTestSuite() {
  if (access(FREEDOS_FLOPPY, R_OK) != 0) {
    SkipReason = "no FreeDOS floppy at " FREEDOS_FLOPPY;
    return;
  }
  if (images::Run("command -v qemu-system-i386").ExitCode != 0) {
    SkipReason = "qemu-system-i386 is not installed (Debian package qemu-system-x86)";
    return;
  }
  Folder = new images::ScratchFolder;
  Problem = MakeImages(*Folder, Images);
  if (!Problem.empty()) return;
  for (const auto& [drive, path] : Images) Before[drive] = images::ReadFile(path);

  QemuPc pc(Images["A"], Images["B"], {Images["C"], Images["D"]}, Folder->Path(""));
  if (!pc.Started() || !pc.WaitFor("BOOTED", 60000)) {
    Problem = "FreeDOS did not boot to our batch file";
    return;
  }
  Baseline = RowFrom(pc.Screen(), "CHECK FLAG=");
  pc.Type(" ");
  int number = 0;
  std::string floppy = "B";
  for (const FreeDosRun& run : Runs) {
    const std::string marker = "RESULT " + std::to_string(number++) + " ";
    if (run.Floppy != floppy) {
      floppy = run.Floppy;
      if (!pc.ChangeSecondFloppy(Images[floppy])) {
        Problem = "QEMU did not take the floppy " + floppy;
        break;
      }
    }
    if (*run.Keys) {
      // The previous run's screen stays until the batch file clears it.
      if (!pc.WaitUntil([](const QemuPc::Rows& rows) {
            return !HasRow(rows, "RESULT ") && HasRow(rows, "Enter the drive letter you want to change");
          }))
        break;
      pc.Type(run.Keys);
    }
    if (run.BreakAtRow) {
      const std::string wanted = run.BreakAtRow;
      if (!pc.WaitUntil([&wanted](const QemuPc::Rows& rows) {
            for (const std::string& row : rows)
              if (row == wanted) return true;
            return false;
          }))
        break;
      pc.CtrlBreak();
    }
    if (!pc.WaitFor(marker)) break;
    RunResult& result = Results[run.Name];
    result.Finished = true;
    result.Screen = pc.Screen();
    result.Check = RowFrom(result.Screen, "CHECK FLAG=");
    result.ErrorLevel = RowFrom(result.Screen, marker).substr(marker.size());
    pc.Type(" ");
  }
  if (Results.size() == std::size(Runs) && !pc.WaitFor("ALL RUNS DONE")) Problem = "the batch file did not end";
  pc.Quit();
}

TEST_F(FreeDos, EveryRunEndsAndLeavesDosAsItWas) {
  EXPECT_EQ(Baseline.substr(0, 20), "CHECK FLAG=00 KEYS=0");
  for (const FreeDosRun& run : Runs) {
    SCOPED_TRACE(run.Name);
    const RunResult& result = Result(run.Name);
    ASSERT_TRUE(result.Finished) << "the run did not reach the end of its batch lines";
    // The break flag clear, no keys left, and INT 1Bh, 23h and 24h back where they were.
    EXPECT_EQ(result.Check, Baseline);
    EXPECT_FALSE(HasRow(result.Screen, "Terminate")) << "the shell saw a break";
  }
}

TEST_F(FreeDos, ShowsDeclinesAndChangesFat16AndFat32) {
  struct Expected {
    const char* Run;
    const char* SerialRow;
    const char* LastLine;
    const char* ErrorLevel;
  };
  for (const Expected& test : {
           Expected{"Declined", "Your C:\\ Drive's Serial is:- 1A2B3C4D",
                    "You decided against changing your drives serial number.", "0"},
           Expected{"ChangedFat16", "Your C:\\ Drive's Serial is:- 1A2B3C4D",
                    "Your drives serial has been succesfully changed.", "0"},
           Expected{"ChangedFat32", "Your D:\\ Drive's Serial is:- 1A2B3C4D",
                    "Your drives serial has been succesfully changed.", "0"},
           Expected{"MissingDrive", "Your Q:\\ Drive's Serial is:-", "Your drives serial could not be changed.", "1"},
           Expected{"EnoughMemory", "Your C:\\ Drive's Serial is:- 12AB34CD",
                    "You decided against changing your drives serial number.", "0"},
       }) {
    SCOPED_TRACE(test.Run);
    const RunResult& result = Result(test.Run);
    ASSERT_TRUE(result.Finished);
    EXPECT_EQ(result.Screen[0], "Tarnivel By Vostrel...");
    EXPECT_EQ(result.Screen[6], test.SerialRow);
    EXPECT_TRUE(HasRow(result.Screen, test.LastLine));
    EXPECT_EQ(result.ErrorLevel, test.ErrorLevel);
  }
  // Of every run on C:, only the change wrote: the serial at 27h of its boot sector.
  EXPECT_EQ(images::SerialByMinfo(Images["C"], PartitionStart), "12AB34CD");
  std::vector<size_t> serialBytes;
  for (size_t at = 0x27; at <= 0x2A; ++at) serialBytes.push_back(PartitionStart + at);
  EXPECT_EQ(Changed("C"), serialBytes);
  const images::CommandResult fsck = images::CheckByFsck(Images["C"], PartitionStart);
  EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
  // This kernel writes the main boot sector of a FAT32 volume and not its backup in sector 6.
  EXPECT_EQ(images::SerialByMinfo(Images["D"], PartitionStart), "87654321");
  serialBytes.clear();
  for (size_t at = 0x43; at <= 0x46; ++at) serialBytes.push_back(PartitionStart + at);
  EXPECT_EQ(Changed("D"), serialBytes);
}

TEST_F(FreeDos, ADiskWithoutExtendedBootRecordHasNoSerialAndKeepsItsBootCode) {
  const RunResult& result = Result("NoExtendedBootRecord");
  ASSERT_TRUE(result.Finished);
  EXPECT_EQ(result.Screen[6], "Your B:\\ Drive's Serial is:-");
  EXPECT_TRUE(HasRow(result.Screen, "Your drives serial could not be changed."));
  EXPECT_EQ(result.ErrorLevel, "1");
  EXPECT_TRUE(Changed("B").empty()) << "the floppy must be as it was";
}

// DOS answers the media-ID read for these with the right serial: the extended signature, not the
// type text, decides whether there is one. The change writes the four serial bytes alone.
TEST_F(FreeDos, AFloppyWithSignature28hOrABlankTypeShowsAndChangesItsSerial) {
  for (const auto& [name, image] : {std::pair<std::string, std::string>{"Signature28h", "B28"},
                                    {"BlankType", "B29Blank"},
                                    {"ZeroType", "B29Zero"}}) {
    SCOPED_TRACE(name);
    const RunResult& result = Result(name);
    ASSERT_TRUE(result.Finished);
    EXPECT_EQ(result.Screen[6], "Your B:\\ Drive's Serial is:- 1A2B3C4D");
    EXPECT_TRUE(HasRow(result.Screen, "Your drives serial has been succesfully changed."));
    EXPECT_EQ(result.ErrorLevel, "0");
    EXPECT_EQ(Changed(image), std::vector<size_t>({0x27, 0x28, 0x29, 0x2A}));
    const std::vector<uint8_t> after = images::ReadFile(Images[image]);
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 0x27, after.begin() + 0x2B),
              std::vector<uint8_t>({0x78, 0x56, 0x34, 0x12}));
    const images::CommandResult fsck = images::CheckByFsck(Images[image]);
    if (image != "B28") {
      EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
      continue;
    }
    // fsck.fat takes a 28h record to have a label too, and finds that "label" invalid: on the
    // floppy as made, before any run, as well. It must find nothing more after the change.
    const std::string made = Folder->Path("floppy28-as-made.img");
    images::WriteFile(made, Before[image]);
    const images::CommandResult fsckAsMade = images::CheckByFsck(made);
    EXPECT_EQ(fsck.ExitCode, fsckAsMade.ExitCode);
    EXPECT_EQ(fsck.Output.substr(0, fsck.Output.find(Images[image])),
              fsckAsMade.Output.substr(0, fsckAsMade.Output.find(made)));
  }
}

// The serials at either end: this kernel stores each as it is handed, in the four bytes alone.
TEST_F(FreeDos, SerialsZeroAndAllOnesAreStoredAsTyped) {
  for (const auto& [name, image, serial, bytes] :
       {std::tuple<std::string, std::string, std::string, uint8_t>{"ToZero", "BToZero", "00000000", 0x00},
        {"ToAllOnes", "BToAllOnes", "FFFFFFFF", 0xFF}}) {
    SCOPED_TRACE(name);
    const RunResult& result = Result(name);
    ASSERT_TRUE(result.Finished);
    EXPECT_EQ(result.Screen[6], "Your B:\\ Drive's Serial is:- 1A2B3C4D");
    EXPECT_TRUE(HasRow(result.Screen, "Your drives serial has been succesfully changed."));
    EXPECT_EQ(result.ErrorLevel, "0");
    EXPECT_EQ(images::SerialByMinfo(Images[image]), serial);
    EXPECT_EQ(Changed(image), std::vector<size_t>({0x27, 0x28, 0x29, 0x2A}));
    const std::vector<uint8_t> after = images::ReadFile(Images[image]);
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 0x27, after.begin() + 0x2B), std::vector<uint8_t>(4, bytes));
    const images::CommandResult fsck = images::CheckByFsck(Images[image]);
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
  }
}

TEST_F(FreeDos, VolserRunsFromTheDosPackage) {
  const RunResult& result = Result("FromThePackage");
  ASSERT_TRUE(result.Finished);
  EXPECT_EQ(result.Screen[0], "Tarnivel By Vostrel...");
  EXPECT_EQ(result.Screen[6], "Your C:\\ Drive's Serial is:- 12AB34CD");
  EXPECT_TRUE(HasRow(result.Screen, "You decided against changing your drives serial number."));
  EXPECT_EQ(result.ErrorLevel, "0");
}

// The package itself: the layout FreeDOS and SvarDOS install, the LSM's fields, DOS line ends,
// and the same bytes from two builds.
TEST(DosPackage, HoldsTheLsmTheProgramTheManualAndTheSourcesTheSameEveryBuild) {
  for (const char* tool : {"zip", "unzip", "mandoc"})
    if (images::Run(std::string("command -v ") + tool).ExitCode != 0) GTEST_SKIP() << tool << " is not installed";
  images::ScratchFolder folder;
  const std::string first = folder.Path("first.zip"), second = folder.Path("second.zip");
  for (const std::string& output : {first, second}) {
    const images::CommandResult made = images::Run("'" MAKE_DOS_PACKAGE "' '" VOLSER_COM "' '" + output + "'");
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    sleep(1);  // a clock that showed through would differ between the two
  }
  EXPECT_EQ(images::ReadFile(first), images::ReadFile(second)) << "two builds, two different packages";
  EXPECT_EQ(images::Run("unzip -Z1 '" + first + "'").Output,
            "APPINFO/VOLSER.LSM\nBIN/VOLSER.COM\nDOC/VOLSER/LICENSE.TXT\nDOC/VOLSER/VOLSER.TXT\n"
            "SOURCE/VOLSER/SOURCES.ZIP\n");
  EXPECT_EQ(images::Run("unzip -p '" + first + "' BIN/VOLSER.COM | cmp - '" VOLSER_COM "'").ExitCode, 0);
  const std::string lsm = images::Run("unzip -p '" + first + "' APPINFO/VOLSER.LSM").Output;
  EXPECT_EQ(lsm.substr(0, 8), "Begin3\r\n");
  for (const char* field :
       {"Title:          volser\r\n", "Version:        " VOLSER_VERSION "\r\n", "Entered-date:   2026-12-22\r\n",
        "Description:    ", "Keywords:       ", "Author:         ", "Maintained-by:  ", "Copying-policy: MIT\r\n"})
    EXPECT_NE(lsm.find(std::string("\n") + field), std::string::npos) << field;
  EXPECT_EQ(lsm.substr(lsm.size() - 5), "End\r\n");
  for (const char* text : {"APPINFO/VOLSER.LSM", "DOC/VOLSER/VOLSER.TXT", "DOC/VOLSER/LICENSE.TXT"}) {
    SCOPED_TRACE(text);
    const std::string content = images::Run("unzip -p '" + first + "' " + text).Output;
    size_t lineStart = 0, longest = 0, bareLineFeeds = 0;
    for (size_t at = 0; at < content.size(); ++at) {
      if (content[at] != '\n') continue;
      if (at == 0 || content[at - 1] != '\r') ++bareLineFeeds;
      longest = std::max(longest, at - lineStart - 1);
      lineStart = at + 1;
    }
    EXPECT_EQ(bareLineFeeds, 0u) << "DOS ends its lines with CR LF";
    EXPECT_LE(longest, 80u);
  }
  EXPECT_NE(images::Run("unzip -p '" + first + "' DOC/VOLSER/VOLSER.TXT").Output.find("VOLSER.COM"), std::string::npos);
  const std::string sources =
      images::Run("unzip -p '" + first + "' SOURCE/VOLSER/SOURCES.ZIP > '" + folder.Path("sources.zip") +
                  "' && unzip -Z1 '" + folder.Path("sources.zip") + "'")
          .Output;
  for (const char* file : {"platform/dos/disk_int21.cpp", "dialogue/drive_selection.cpp", "CMakeLists.txt", "LICENSE"})
    EXPECT_NE(sources.find(std::string(file) + "\n"), std::string::npos) << file;
}

// Run after a program that put text page 1 on display: the whole conversation is on that page,
// from its top row, the echoed letter with it.
TEST_F(FreeDos, TheConversationIsOnThePageOnDisplay) {
  const RunResult& result = Result("PageOne");
  ASSERT_TRUE(result.Finished);
  const std::vector<std::string> conversation = {"Tarnivel By Vostrel...",
                                                 "",
                                                 "Enter the drive letter you want to change",
                                                 "",
                                                 "C which is drive number 3",
                                                 "",
                                                 "Your C:\\ Drive's Serial is:- 12AB34CD",
                                                 "Do you want to change it Y/N",
                                                 "",
                                                 "You decided against changing your drives serial number."};
  EXPECT_EQ(std::vector<std::string>(result.Screen.begin(), result.Screen.begin() + conversation.size()), conversation);
  EXPECT_EQ(result.ErrorLevel, "0");
}

TEST_F(FreeDos, ABreakShowsOneCaretCAndTheBatchFileSeesExitCode255) {
  for (const char* name : {"BreakInTheEntry", "BreakAtTheQuestionWithBreakOn"}) {
    SCOPED_TRACE(name);
    const RunResult& result = Result(name);
    ASSERT_TRUE(result.Finished);
    EXPECT_EQ(result.ErrorLevel, "255");
    int carets = 0;
    for (const std::string& row : result.Screen)
      for (size_t at = row.find("^C"); at != std::string::npos; at = row.find("^C", at + 1)) ++carets;
    EXPECT_EQ(carets, 1);
  }
  EXPECT_EQ(RowFrom(Result("BreakInTheEntry").Screen, "12^C").substr(0, 4), "12^C");
}

TEST_F(FreeDos, ControlKeysShowTheirGlyphAndKeepTheLinesWhole) {
  const RunResult& result = Result("EnterAtTheDrivePrompt");
  ASSERT_TRUE(result.Finished);
  // Enter names no drive: the default one, the boot floppy.
  EXPECT_EQ(result.Screen[4], "\r which is drive number 0");
  EXPECT_EQ(result.Screen[6], "Your \r:\\ Drive's Serial is:- A60512FC");
  EXPECT_EQ(result.ErrorLevel, "0");
}

TEST_F(FreeDos, TooLittleMemoryIsRefusedBeforeAnythingIsTouched) {
  for (const char* name : {"TooLittleMemory98", "TooLittleMemory9E"}) {
    SCOPED_TRACE(name);
    const RunResult& result = Result(name);
    ASSERT_TRUE(result.Finished);
    EXPECT_TRUE(HasRow(result.Screen, "Not enough memory for VOLSER.")) << result.Screen[0];
    EXPECT_FALSE(HasRow(result.Screen, "Tarnivel By Vostrel..."));
    EXPECT_EQ(result.ErrorLevel, "2");
  }
}

}  // namespace
