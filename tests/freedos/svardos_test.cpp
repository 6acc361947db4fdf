// SPDX-License-Identifier: MIT
// The SvarDOS package as SvarDOS installs it: its own PKG on the FreeDOS kernel in QEMU, with
// SvarDOS's PKG.CFG in C:\SVARDOS, installs VOLSER.SVP, which then runs from the folder PKG put it
// in and changes the floppy in B:; PKG checks and removes it again. PKG's own words go to files on
// C:, read on Linux once QEMU has ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/freedos/qemu_pc.h"
#include "tests/host/test_images.h"

namespace {

// One boot of the emulated PC, in SetUpTestSuite, does all the work, and the tests then judge what
// it left: text files on C:, the saved screen rows and the floppy image. The batch file and the
// C++ side move in step, waiting for the program's prompt, the RESULT line before PAUSE and the
// ALL RUNS DONE line. An absent tool or image skips the tests, while a preparation or run that
// breaks off fails them through Problem.
constexpr uint64_t PartitionStart = 1024 * 1024;

// Each PKG step's words and ERRORLEVEL go to C:, the run's ERRORLEVEL to the screen.
std::string BatchFile() {
  std::string batch = "@ECHO OFF\r\nSET DOSDIR=C:\\SVARDOS\r\n";
  const auto step = [&batch](const std::string& name, const std::string& command) {
    // IF ERRORLEVEL 1 is true for 1 and above, so E is 1 for any failure code. No space may stand
    // before the last redirection: ECHO would write it too, and the tests compare the .EL text
    // with exactly "0\r\n".
    batch +=
        command + " >C:\\" + name + ".TXT\r\nSET E=0\r\nIF ERRORLEVEL 1 SET E=1\r\nECHO %E%>C:\\" + name + ".EL\r\n";
  };
  step("INSTALL", "A:\\PKG INSTALL A:\\VOLSER.SVP");
  step("FILES", "A:\\PKG FILES VOLSER");
  step("CHECK", "A:\\PKG CHECK VOLSER");
  // CLS makes the program's first line row 0 of the saved screen, which the test of the rows
  // counts on.
  batch += "CLS\r\nC:\\VOLSER\\VOLSER\r\n";
  // Each test is true for its number and above, so the numbers must climb: code 2 sets E to 1 and
  // then to 2, and 3 to 254 also show as 2.
  batch += "SET E=0\r\nIF ERRORLEVEL 1 SET E=1\r\nIF ERRORLEVEL 2 SET E=2\r\nIF ERRORLEVEL 255 SET E=255\r\n";
  batch += "ECHO RESULT %E%\r\nPAUSE\r\n";
  step("REMOVE", "A:\\PKG RM VOLSER");
  batch += "IF EXIST C:\\VOLSER\\VOLSER.COM ECHO LEFT>C:\\LEFT.TXT\r\n";
  return batch + "ECHO ALL RUNS DONE\r\n";
}

class SvarDos : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite() {
    delete Folder;
    Folder = nullptr;
  }
  void SetUp() override {
    // Returning early from SetUpTestSuite does not stop the tests, so it leaves its outcome in
    // these strings; a skip or a fatal failure here keeps the test's body from running.
    if (!SkipReason.empty()) GTEST_SKIP() << SkipReason;
    ASSERT_TRUE(Problem.empty()) << Problem;
  }
  // A file PKG's step left on C:, as DOS wrote it.
  static std::string OnC(const std::string& name) {
    // @@1M is where the partition starts: sector 2048 * 512 bytes = 1 MiB. With mtype's errors
    // discarded, a file that is not there reads as empty text, which the LEFT.TXT check relies on.
    return images::Run("mtype -i '" + Disk + "@@1M' ::" + name + " 2>/dev/null").Output;
  }

  static images::ScratchFolder* Folder;
  static std::string SkipReason, Problem, Disk, Floppy;
  static std::vector<uint8_t> FloppyBefore;
  static QemuPc::Rows Screen;
};

images::ScratchFolder* SvarDos::Folder = nullptr;
std::string SvarDos::SkipReason, SvarDos::Problem, SvarDos::Disk, SvarDos::Floppy;
std::vector<uint8_t> SvarDos::FloppyBefore;
QemuPc::Rows SvarDos::Screen;

void SvarDos::SetUpTestSuite() {
  if (access(FREEDOS_FLOPPY, R_OK) != 0) {
    SkipReason = "no FreeDOS floppy at " FREEDOS_FLOPPY;
    return;
  }
  if (access(SVARDOS_FOLDER "/PKG.EXE", R_OK) != 0) {
    SkipReason = "no SvarDOS PKG.EXE in " SVARDOS_FOLDER;
    return;
  }
  if (images::Run("command -v qemu-system-i386").ExitCode != 0) {
    SkipReason = "qemu-system-i386 is not installed (Debian package qemu-system-x86)";
    return;
  }
  Folder = new images::ScratchFolder;
  const std::string boot = Folder->Path("boot.img"), batch = Folder->Path("AUTOEXEC.BAT");
  std::ofstream(batch, std::ios::binary) << BatchFile();
  Disk = Folder->Path("c.img");
  Floppy = images::MakeVolume(*Folder, "floppy.img", 12, 0x1A2B3C4D, 1440);
  const std::string svardos = SVARDOS_FOLDER;
  // The boot floppy is a copy because files are added to it. The sizes on C: belong together: 20
  // MiB is 20480 KiB, less 1 MiB before the partition leaves the 19456 KiB given to mkfs.fat.
  for (const std::string& command : {
           "cp '" FREEDOS_FLOPPY "' '" + boot + "' && chmod u+w '" + boot + "' && mcopy -o -i '" + boot + "' '" +
               svardos + "/PKG.EXE' '" + svardos + "/PKG.LNG' '" SVARDOS_PACKAGE "' '" + batch + "' ::",
           "truncate -s 20M '" + Disk + "' && echo 'start=2048, type=0e' | sfdisk -q '" + Disk +
               "' && mkfs.fat -F 16 -h 2048 --offset 2048 '" + Disk + "' 19456 >/dev/null && mmd -i '" + Disk +
               "@@1M' ::SVARDOS && mcopy -i '" + Disk + "@@1M' '" + svardos + "/PKG.CFG' ::SVARDOS/",
       }) {
    const images::CommandResult made = images::Run(command);
    if (made.ExitCode != 0) {
      Problem = command + ": " + made.Output;
      return;
    }
  }
  FloppyBefore = images::ReadFile(Floppy);
  QemuPc pc(boot, Floppy, {Disk}, Folder->Path(""));
  // This wait spans the boot and the first three PKG steps, hence its own long limit. QEMU is
  // ended before INSTALL.TXT is read from the disk image.
  if (!pc.Started() || !pc.WaitFor("Enter the drive letter you want to change", 60000)) {
    pc.Quit();
    Problem =
        "VOLSER did not start from C:\\VOLSER, where PKG.CFG puts PROGS; PKG INSTALL said:\n" + OnC("INSTALL.TXT");
    return;
  }
  pc.Type("by12345678");
  // The screen is saved even when this wait fails, and before the key that ends PAUSE lets the
  // next step run. The first Problem is kept: once set, the last wait is skipped.
  if (!pc.WaitFor("RESULT ")) Problem = "VOLSER did not end";
  Screen = pc.Screen();
  pc.Type(" ");
  if (Problem.empty() && !pc.WaitFor("ALL RUNS DONE")) Problem = "the batch file did not end";
  pc.Quit();
}

TEST_F(SvarDos, PkgInstallsTheProgramAndItsManualInItsOwnFolderAndChecksThem) {
  EXPECT_EQ(OnC("INSTALL.EL"), "0\r\n") << OnC("INSTALL.TXT");
  EXPECT_NE(OnC("INSTALL.TXT").find("0 errors"), std::string::npos) << OnC("INSTALL.TXT");
  // PROGS\VOLSER\ goes where PKG.CFG's DIR PROGS says (C:\), not among SvarDOS's own programs.
  const std::string files = OnC("FILES.TXT");
  for (const char* file : {"C:\\volser\\volser.com", "C:\\volser\\volser.txt", "C:\\volser\\license.txt"}) {
    EXPECT_NE(files.find(file), std::string::npos) << file << " in\n" << files;
  }
  EXPECT_EQ(files.find("C:\\SVARDOS\\volser.com"), std::string::npos) << files;
  EXPECT_EQ(OnC("CHECK.EL"), "0\r\n") << OnC("CHECK.TXT");
}

TEST_F(SvarDos, TheInstalledProgramShowsAndChangesTheFloppy) {
  // The rows are indexed up to 6 below, so a shorter screen must stop the test here.
  ASSERT_GT(Screen.size(), 7u);
  EXPECT_EQ(Screen[0], "Tarnivel By Vostrel...");
  EXPECT_EQ(Screen[6], "Your B:\\ Drive's Serial is:- 1A2B3C4D");
  bool changed = false, result = false;
  for (const std::string& row : Screen) {
    changed = changed || row == "Your drives serial has been succesfully changed.";
    result = result || row == "RESULT 0";
  }
  EXPECT_TRUE(changed);
  EXPECT_TRUE(result) << "the batch file saw another ERRORLEVEL";
  EXPECT_EQ(images::SerialByMinfo(Floppy), "12345678");
  // The serial lies low byte first: 4D 3C 2B 1A becomes 78 56 34 12. All four bytes differ, so
  // exactly these four offsets must show up.
  EXPECT_EQ(images::Differences(FloppyBefore, images::ReadFile(Floppy)), std::vector<size_t>({0x27, 0x28, 0x29, 0x2A}));
}

TEST_F(SvarDos, PkgRemovesWhatItInstalled) {
  EXPECT_EQ(OnC("REMOVE.EL"), "0\r\n") << OnC("REMOVE.TXT");
  EXPECT_EQ(OnC("LEFT.TXT"), "") << "VOLSER.COM is still there";
  // The listing is recursive, so a file left in any folder of C: is found, not just one in
  // C:\VOLSER.
  const images::CommandResult left = images::Run("mdir -/ -b -i '" + Disk + "@@1M' ::");
  for (const char* file : {"VOLSER.COM", "VOLSER.TXT", "LICENSE.TXT", "VOLSER.LSM", "SOURCES.ZIP"}) {
    EXPECT_EQ(left.Output.find(file), std::string::npos) << file << " is left:\n" << left.Output;
  }
}

}  // namespace
