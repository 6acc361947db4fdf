// SPDX-License-Identifier: MIT
// VOLSER.COM under Debian's DOSBox (0.74), headless with SDL's dummy video driver. One start of
// DOSBox serves every case: its batch file has our KEYS.COM put the keys into the keyboard
// buffer, runs VOLSER, notes the ERRORLEVEL and has our SCREEN.COM save the screen, all into the
// mounted folder, which the test reads once DOSBox has quit. A mounted folder (C:), a floppy
// image (A:) and a hard disk image (D:) are the drives; the images are checked on Linux after.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/dos/layout.h"
#include "tests/host/test_images.h"

namespace {

struct DosBoxRun {
  const char* Name;
  const char* Keys;
  const char* SerialRow;
  const char* LastLine;
  const char* ErrorLevel;
};

// This DOS answers the media-ID read for every drive with the made-up serial 00001234, and its
// absolute disk read (INT 25h) with success and nothing read: no boot sector shows an extended
// signature, so no serial is shown and a change is refused before any set request is made. (A
// DOSBox whose disk read works gets the set as IOCTL 0846h: the PC model's case.)
const DosBoxRun Runs[] = {
    {"FolderDeclined", "cn", "Your C:\\ Drive's Serial is:-", "You decided against changing your drives serial number.",
     "0"},
    {"FolderChange", "cy12345678", "Your C:\\ Drive's Serial is:-", "Your drives serial could not be changed.", "1"},
    {"FloppyChange", "ay12345678", "Your A:\\ Drive's Serial is:-", "Your drives serial could not be changed.", "1"},
    {"HardDiskChange", "dy87654321", "Your D:\\ Drive's Serial is:-", "Your drives serial could not be changed.", "1"},
    // The serials at either end, 0 among them, which another DOSBox stores as 1234h: refused the
    // same way, before any set, so nothing on the images changes.
    {"FloppyToZero", "ay00000000", "Your A:\\ Drive's Serial is:-", "Your drives serial could not be changed.", "1"},
    {"FloppyToAllOnes", "ayffffffff", "Your A:\\ Drive's Serial is:-", "Your drives serial could not be changed.", "1"},
    {"HardDiskToZero", "dy00000000", "Your D:\\ Drive's Serial is:-", "Your drives serial could not be changed.", "1"},
    {"HardDiskToAllOnes", "dyffffffff", "Your D:\\ Drive's Serial is:-", "Your drives serial could not be changed.",
     "1"},
};

// The hard disk's partition starts at 1 MiB, and the disk is whole cylinders of 16 heads and 63
// sectors: a geometry this DOSBox works out from the image's size by itself.
constexpr unsigned PartitionSector = 2048;
constexpr uint64_t PartitionStart = PartitionSector * 512;
constexpr unsigned DiskCylinders = 65;

// The ERRORLEVEL chain: IF ERRORLEVEL n holds for n and above, so the last match wins.
std::string BatchFile() {
  std::string batch = "@ECHO OFF\r\n";
  for (size_t index = 0; index < std::size(Runs); ++index) {
    const std::string number = std::to_string(index);
    batch += std::string("KEYS ") + Runs[index].Keys + "\r\nVOLSER\r\n";
    batch += "SET E=0\r\nIF ERRORLEVEL 1 SET E=1\r\nIF ERRORLEVEL 2 SET E=2\r\n";
    batch += "IF ERRORLEVEL 3 SET E=3-254\r\nIF ERRORLEVEL 255 SET E=255\r\n";
    batch += "SCREEN S" + number + ".BIN\r\nECHO %E%>E" + number + ".TXT\r\n";
  }
  return batch + "ECHO DONE>DONE.TXT\r\nEXIT\r\n";
}

// The 25 rows of a saved screen, trailing blanks removed.
std::vector<std::string> Rows(const std::vector<uint8_t>& cells) {
  std::vector<std::string> rows;
  constexpr size_t rowBytes = DOS_TEXT_COLUMNS * DOS_TEXT_CELL_BYTES;
  for (size_t row = 0; row < DOS_TEXT_ROWS && cells.size() >= (row + 1) * rowBytes; ++row) {
    std::string text;
    for (size_t column = 0; column < DOS_TEXT_COLUMNS; ++column)
      text += static_cast<char>(cells[row * rowBytes + column * DOS_TEXT_CELL_BYTES]);
    rows.push_back(text.substr(0, text.find_last_not_of(' ') + 1));
  }
  return rows;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

class DosBox074 : public testing::Test {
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

  static images::ScratchFolder* Folder;
  static std::string SkipReason, Problem, DosBoxOutput;
  static std::map<std::string, std::string> Images;
  static std::map<std::string, std::vector<uint8_t>> Before;
};

images::ScratchFolder* DosBox074::Folder = nullptr;
std::string DosBox074::SkipReason, DosBox074::Problem, DosBox074::DosBoxOutput;
std::map<std::string, std::string> DosBox074::Images;
std::map<std::string, std::vector<uint8_t>> DosBox074::Before;

void DosBox074::SetUpTestSuite() {
  if (images::Run("command -v dosbox").ExitCode != 0) {
    SkipReason = "dosbox is not installed (Debian package dosbox)";
    return;
  }
  Folder = new images::ScratchFolder;
  const std::string drive = Folder->Path("drive"), home = Folder->Path("home");
  Images["A"] = images::MakeVolume(*Folder, "floppy.img", 12, 0x1A2B3C4D, 1440);
  Images["D"] = Folder->Path("disk.img");
  const unsigned diskSectors = DiskCylinders * 16 * 63;
  const images::CommandResult made =
      images::Run("mkdir '" + drive + "' '" + home + "' && cp '" VOLSER_COM "' '" KEYS_COM "' '" SCREEN_COM "' '" +
                  drive + "' && truncate -s " + std::to_string(diskSectors * 512ull) + " '" + Images["D"] +
                  "' && echo 'start=" + std::to_string(PartitionSector) + ", type=06' | sfdisk -q '" + Images["D"] +
                  "' && mkfs.fat -F 16 -i 1A2B3C4D -h " + std::to_string(PartitionSector) + " --offset " +
                  std::to_string(PartitionSector) + " '" + Images["D"] + "' " +
                  std::to_string((diskSectors - PartitionSector) / 2) + " >/dev/null");
  if (made.ExitCode != 0) {
    Problem = made.Output;
    return;
  }
  for (const auto& [letter, path] : Images) Before[letter] = images::ReadFile(path);
  std::ofstream(drive + "/RUN.BAT", std::ios::binary) << BatchFile();
  std::ofstream(Folder->Path("dosbox.conf"))
      << "[mixer]\nnosound=true\n[cpu]\ncycles=max\n[autoexec]\n"
      << "mount c \"" << drive << "\"\nimgmount a \"" << Images["A"] << "\" -t floppy\nimgmount d \"" << Images["D"]
      << "\" -t hdd\nc:\nRUN.BAT\n";
  // HOME in the scratch folder: whatever DOSBox keeps there stays out of the user's own.
  const images::CommandResult run = images::Run(
      "cd '" + Folder->Path("") + "' && HOME='" + home +
      "' SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 dosbox -conf '" + Folder->Path("dosbox.conf") + "'");
  DosBoxOutput = run.Output;
  if (run.ExitCode != 0) Problem = "DOSBox ended with exit code " + std::to_string(run.ExitCode) + ":\n" + run.Output;
}

TEST_F(DosBox074, EveryRunEndsAndDosBoxKeepsRunning) {
  EXPECT_EQ(DosBoxOutput.find("Exit to error"), std::string::npos) << DosBoxOutput;
  EXPECT_EQ(FirstLine(Folder->Path("drive/DONE.TXT")), "DONE") << "the batch file did not reach its end";
}

TEST_F(DosBox074, ShowsTheConversationAndTellsTheTruthAboutTheChange) {
  for (size_t index = 0; index < std::size(Runs); ++index) {
    const DosBoxRun& run = Runs[index];
    SCOPED_TRACE(run.Name);
    const std::vector<std::string> screen =
        Rows(images::ReadFile(Folder->Path("drive/S" + std::to_string(index) + ".BIN")));
    ASSERT_EQ(screen.size(), 25u) << "no screen was saved: the run did not end";
    EXPECT_EQ(screen[0], "Tarnivel By Vostrel...");
    EXPECT_EQ(screen[2], "Enter the drive letter you want to change");
    EXPECT_EQ(screen[6], run.SerialRow);
    EXPECT_EQ(screen[7], "Do you want to change it Y/N");
    bool lastLineShown = false;
    for (const std::string& row : screen) lastLineShown = lastLineShown || row == run.LastLine;
    EXPECT_TRUE(lastLineShown) << run.LastLine;
    EXPECT_EQ(FirstLine(Folder->Path("drive/E" + std::to_string(index) + ".TXT")), run.ErrorLevel);
  }
}

TEST_F(DosBox074, TheImagesAreAsTheyWere) {
  for (const auto& [letter, path] : Images) {
    SCOPED_TRACE(letter);
    EXPECT_TRUE(images::Differences(Before[letter], images::ReadFile(path)).empty());
    const images::CommandResult fsck = images::CheckByFsck(path, letter == "D" ? PartitionStart : 0);
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
  }
}

}  // namespace
