// SPDX-License-Identifier: MIT
// volser.exe under Wine on a pseudo-terminal: show and change on FAT12/16/32, exFAT and NTFS
// images made by mkfs, bare and inside MBR and GPT disks, mounted by --drive and as a Wine drive
// whose device link points at the image, judged afterwards by blkid, fsck.fat, fsck.exfat and
// ntfsfix; the same screens as the Linux build for the same keys; Ctrl-C at each prompt; the
// exit codes; and the Windows back end's own test program with its faults and key events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

const char Changed[] = "Your drives serial has been succesfully changed.";

bool IsFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Why volser.exe cannot be run here; empty when it can.
std::string Missing() {
  if (images::Run("command -v wine").ExitCode != 0) return "Wine is not installed (package set windows)";
  if (!IsFile(VOLSER_EXE))
    return std::string("no cross build: ") + VOLSER_EXE + " is missing (mingw-w64, package set windows)";
  if (!std::filesystem::is_directory(WINE_PREFIX "/dosdevices")) return "the Wine prefix was not made";
  return "";
}
#define SKIP_WITHOUT_WINE()                        \
  do {                                             \
    const std::string missing = Missing();         \
    if (!missing.empty()) GTEST_SKIP() << missing; \
  } while (false)

// Wine's drive Z: is the host's root: a host path as Windows names it.
std::string WindowsPath(const std::string& path) {
  std::string windows = "Z:" + std::filesystem::absolute(path).string();
  for (char& character : windows)
    if (character == '/') character = '\\';
  return windows;
}

TerminalSession::Setting OnWine() {
  TerminalSession::Setting setting;
  setting.Environment = {{"WINEPREFIX", WINE_PREFIX}, {"WINEDEBUG", "-all"}};
  setting.Wrapper = {"wine"};
  setting.Program = VOLSER_EXE;
  return setting;
}

// A Wine drive whose device link (dosdevices/x::) is an image file, so that \\.\X: opens the
// image. No folder link (x:) goes with it: while Wine's mount manager has not seen such a drive,
// \\.\X: may open the folder instead. Each test takes a letter of its own, since the tests run
// side by side in one prefix.
class WineDrive {
 public:
  WineDrive(char letter, const std::string& image) {
    Device = WINE_PREFIX "/dosdevices/" + std::string(1, static_cast<char>(tolower(letter))) + "::";
    std::filesystem::remove(Device);
    std::filesystem::create_symlink(std::filesystem::absolute(image), Device);
  }
  ~WineDrive() { std::filesystem::remove(Device); }

 private:
  std::string Device;
};

struct Outcome {
  int ExitCode;
  std::vector<std::string> Screen;
};

// Wait until Wine's console has taken the terminal (echo off): keys typed before that are
// echoed by the terminal itself, as they would be before any program reads them.
void WaitForConsole(TerminalSession& session) {
  for (int waited = 0; waited < 20000 && (session.ModeNow().c_lflag & ECHO) != 0; waited += 50)
    session.WaitFor("\x01never", 50);
}

// Pick the drive, wait for the question, then y and the digits, as a user types them.
Outcome ChangeOnWine(const std::vector<std::string>& arguments, char drive, const std::string& digits) {
  TerminalSession session(arguments, OnWine());
  EXPECT_TRUE(session.WaitFor("Enter the drive letter", 20000)) << session.RawOutput();
  WaitForConsole(session);
  session.Type(std::string(1, drive));
  EXPECT_TRUE(session.WaitFor("Do you want to change it", 10000));
  session.Type("y");
  EXPECT_TRUE(session.WaitFor("Enter an 8 Digit", 10000));
  session.Type(digits);
  const int exitCode = session.WaitForExit(20000);
  return Outcome{exitCode, session.UsedScreen()};
}

bool ScreenHas(const std::vector<std::string>& screen, const std::string& text) {
  for (const std::string& row : screen)
    if (row.find(text) != std::string::npos) return true;
  return false;
}

std::string SerialAt(const std::vector<uint8_t>& image, size_t offset) {
  char text[9];
  snprintf(text, sizeof text, "%02X%02X%02X%02X", image[offset + 3], image[offset + 2], image[offset + 1],
           image[offset]);
  return text;
}

enum class Kind { Fat12, Fat16, Fat32, Exfat, Ntfs };
struct VolumeCase {
  const char* Name;
  Kind System;
  unsigned SectorSize;
  const char* Table;  // "", "mbr" or "gpt"
  char WineDrive;     // the Wine drive it is reached through (\\.\X:), 0 for --drive C=
};
void PrintTo(const VolumeCase& test, std::ostream* out) { *out << test.Name; }

constexpr unsigned Kibibytes = 32 * 1024;

// The volume for a case, and where its serial and the serial's copy lie in the bare volume.
std::string MakeCaseVolume(const images::ScratchFolder& folder, const VolumeCase& test, uint64_t offset,
                           std::vector<size_t>& serials) {
  const size_t sector = test.SectorSize;
  switch (test.System) {
    case Kind::Fat12: serials = {0x27}; return images::MakeVolume(folder, "v.img", 12, 0x5A6B7C8D, 1440);
    case Kind::Fat16: serials = {0x27}; return images::MakeVolume(folder, "v.img", 16, 0x5A6B7C8D, Kibibytes);
    case Kind::Fat32:
      serials = {0x43, 6 * 512 + 0x43};
      return images::MakeVolume(folder, "v.img", 32, 0x5A6B7C8D, 2 * Kibibytes);
    case Kind::Exfat:
      serials = {100, 12 * sector + 100};
      return images::MakeExfatVolume(folder, "v.img", Kibibytes, test.SectorSize);
    case Kind::Ntfs:
      serials = {72, Kibibytes * size_t{1024} - 512 + 72};
      return images::MakeNtfsVolume(folder, "v.img", Kibibytes, offset / 512);
  }
  return "";
}

class WineVolumes : public testing::TestWithParam<VolumeCase> {};

TEST_P(WineVolumes, ShowAndChangeWriteOnlyTheSerialInEveryCopy) {
  SKIP_WITHOUT_WINE();
  const VolumeCase& test = GetParam();
  images::ScratchFolder folder;
  const bool partitioned = *test.Table != 0;
  const uint64_t offset = partitioned ? images::PartitionOffset : 0;
  std::vector<size_t> serials;
  std::string path = MakeCaseVolume(folder, test, offset, serials);
  if (path.empty()) GTEST_SKIP() << "exFAT with 4096-byte sectors is made through a loop device, which needs root";
  if (partitioned)
    path = images::PutInDisk(folder, "disk.img", test.Table, path, test.System == Kind::Fat32 ? "c" : "7");
  for (size_t& at : serials) at += offset;
  const std::vector<uint8_t> before = images::ReadFile(path);

  // A letter of its own for each case run as a Wine drive (they run side by side).
  const char letter = test.WineDrive != 0 ? test.WineDrive : 'C';
  std::optional<WineDrive> drive;
  std::vector<std::string> arguments;
  if (test.WineDrive != 0)
    drive.emplace(letter, path);
  else
    arguments = {"--drive", "C=" + WindowsPath(path)};
  const Outcome run = ChangeOnWine(arguments, static_cast<char>(tolower(letter)), "12ab34cd");
  ASSERT_EQ(run.ExitCode, 0) << testing::PrintToString(run.Screen);
  EXPECT_TRUE(
      ScreenHas(run.Screen, std::string("Your ") + letter + ":\\ Drive's Serial is:- " + SerialAt(before, serials[0])))
      << testing::PrintToString(run.Screen);
  EXPECT_TRUE(ScreenHas(run.Screen, Changed));

  std::set<size_t> allowed;
  for (const size_t serial : serials)
    for (size_t at = 0; at < 4; ++at) allowed.insert(serial + at);
  if (test.System == Kind::Exfat)
    for (const size_t checksumSector : {11, 23})
      for (size_t at = 0; at < test.SectorSize; ++at) allowed.insert(offset + checksumSector * test.SectorSize + at);
  const std::vector<uint8_t> after = images::ReadFile(path);
  for (const size_t at : images::Differences(before, after))
    EXPECT_TRUE(allowed.count(at)) << "byte " << at << " changed";
  for (const size_t serial : serials) EXPECT_EQ(SerialAt(after, serial), "12AB34CD") << "at " << serial;

  switch (test.System) {
    case Kind::Fat12:
    case Kind::Fat16:
    case Kind::Fat32: {
      EXPECT_EQ(images::SerialByBlkid(path, offset), "12AB-34CD");
      const images::CommandResult fsck = images::CheckByFsck(path, offset);
      EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
      break;
    }
    case Kind::Exfat: {
      EXPECT_EQ(images::SerialByBlkid(path, offset), "12AB-34CD");
      const images::CommandResult fsck = images::CheckWith("fsck.exfat -n", path, offset);
      EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
      break;
    }
    case Kind::Ntfs: {
      EXPECT_NE(images::SerialByBlkid(path, offset).find("12AB34CD"), std::string::npos);
      const images::CommandResult fsck = images::CheckWith("ntfsfix -n", path, offset, Kibibytes * uint64_t{1024});
      EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WineVolumes,
    testing::Values(VolumeCase{"Fat12", Kind::Fat12, 512, "", 0}, VolumeCase{"Fat16", Kind::Fat16, 512, "", 0},
                    VolumeCase{"Fat32", Kind::Fat32, 512, "", 0}, VolumeCase{"Exfat", Kind::Exfat, 512, "", 0},
                    VolumeCase{"Ntfs", Kind::Ntfs, 512, "", 0}, VolumeCase{"Fat32InMbr", Kind::Fat32, 512, "mbr", 0},
                    VolumeCase{"ExfatInGpt", Kind::Exfat, 512, "gpt", 0},
                    VolumeCase{"NtfsInGpt", Kind::Ntfs, 512, "gpt", 0},
                    VolumeCase{"Fat16AsWineDrive", Kind::Fat16, 512, "", 'P'},
                    VolumeCase{"Fat32AsWineDrive", Kind::Fat32, 512, "", 'Q'},
                    VolumeCase{"ExfatAsWineDrive", Kind::Exfat, 512, "", 'R'},
                    VolumeCase{"Exfat4096AsWineDrive", Kind::Exfat, 4096, "", 'S'},
                    VolumeCase{"NtfsAsWineDrive", Kind::Ntfs, 512, "", 'T'}),
    [](const testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.Name); });

// A volume by another of its names, or an NTFS volume as a Wine drive: Wine's own trace of the
// file calls (WINEDEBUG=trace+file) shows the lock, the dismount and extended DASD I/O sent on
// the volume's handle, and the change is made in every copy.
struct VolumeNameCase {
  const char* Name;
  Kind System;
  char WineDrive;     // each case a letter of its own
  const char* Given;  // the --drive path, X standing for the letter; nullptr: the machine's letter
};
void PrintTo(const VolumeNameCase& test, std::ostream* out) { *out << test.Name; }
class WineVolumeNames : public testing::TestWithParam<VolumeNameCase> {};

TEST_P(WineVolumeNames, TheLockDismountAndExtendedDasdIoAreSent) {
  SKIP_WITHOUT_WINE();
  const VolumeNameCase& test = GetParam();
  images::ScratchFolder folder;
  const VolumeCase volume{test.Name, test.System, 512, "", test.WineDrive};
  std::vector<size_t> serials;
  const std::string path = MakeCaseVolume(folder, volume, 0, serials);
  WineDrive drive(test.WineDrive, path);
  std::vector<std::string> arguments;
  char picked = static_cast<char>(tolower(test.WineDrive));
  if (test.Given != nullptr) {
    std::string given = test.Given;
    given[given.find('X')] = test.WineDrive;
    arguments = {"--drive", "C=" + given};
    picked = 'c';
  }
  const std::string trace = folder.Path("trace.txt");
  TerminalSession::Setting setting = OnWine();
  setting.Environment = {{"WINEPREFIX", WINE_PREFIX}, {"WINEDEBUG", "trace+file"}};
  setting.Wrapper = {"bash", "-c", "exec wine \"$@\" 2>'" + trace + "'", "volser-under-wine"};
  TerminalSession session(arguments, setting);
  ASSERT_TRUE(session.WaitFor("Enter the drive letter", 20000)) << session.RawOutput();
  WaitForConsole(session);
  session.Type(std::string(1, picked));
  ASSERT_TRUE(session.WaitFor("Do you want to change it", 10000)) << testing::PrintToString(session.Screen());
  session.Type("y");
  ASSERT_TRUE(session.WaitFor("Enter an 8 Digit", 10000));
  session.Type("12ab34cd");
  EXPECT_EQ(session.WaitForExit(20000), 0);
  EXPECT_TRUE(ScreenHas(session.UsedScreen(), Changed)) << testing::PrintToString(session.UsedScreen());
  const std::vector<uint8_t> after = images::ReadFile(path);
  for (const size_t serial : serials) EXPECT_EQ(SerialAt(after, serial), "12AB34CD") << "at " << serial;

  // NtFsControlFile (handle,event,apc,context,status,code,...), as Wine traces it.
  const std::vector<uint8_t> traced = images::ReadFile(trace);
  const std::string calls(traced.begin(), traced.end());
  size_t lock = std::string::npos, dismount = std::string::npos, extended = std::string::npos;
  for (size_t at = calls.find("NtFsControlFile ("); at != std::string::npos;
       at = calls.find("NtFsControlFile (", at + 1)) {
    const std::string line = calls.substr(at, calls.find('\n', at) - at);
    if (line.find(",0x00090018,") != std::string::npos && lock == std::string::npos) lock = at;
    if (line.find(",0x00090020,") != std::string::npos && dismount == std::string::npos) dismount = at;
    if (line.find(",0x00090083,") != std::string::npos && lock != std::string::npos && extended == std::string::npos)
      extended = at;
  }
  EXPECT_NE(lock, std::string::npos) << "no FSCTL_LOCK_VOLUME (0x90018) in Wine's trace";
  EXPECT_TRUE(dismount != std::string::npos && lock < dismount) << "no FSCTL_DISMOUNT_VOLUME (0x90020) after the lock";
  EXPECT_NE(extended, std::string::npos) << "no FSCTL_ALLOW_EXTENDED_DASD_IO (0x90083) after the lock";
}

INSTANTIATE_TEST_SUITE_P(Windows, WineVolumeNames,
                         testing::Values(VolumeNameCase{"Fat16ByQuestionMarkLetter", Kind::Fat16, 'H', "\\\\?\\X:"},
                                         VolumeNameCase{"NtfsByQuestionMarkLetter", Kind::Ntfs, 'I', "\\\\?\\X:"},
                                         VolumeNameCase{"NtfsAsWineDrive", Kind::Ntfs, 'J', nullptr},
                                         VolumeNameCase{"ExfatByDotLetter", Kind::Exfat, 'K', "\\\\.\\X:"}),
                         [](const testing::TestParamInfo<VolumeNameCase>& info) {
                           return std::string(info.param.Name);
                         });

// The same keys give the same screens and exit codes as the Linux build: keys with and without
// characters, answers, and Ctrl-C at each prompt (the image untouched then).
struct KeyStep {
  std::string Key;
  // The screen's last row once the program has taken the key; none for the last key, which ends
  // the run.
  const char* Shown;
};
struct KeysCase {
  const char* Name;
  std::vector<KeyStep> Steps;
  int ExitCode;
};
void PrintTo(const KeysCase& test, std::ostream* out) { *out << test.Name; }
class WineKeys : public testing::TestWithParam<KeysCase> {};

// Type the keys one at a time, each once the program has taken the one before: Ctrl-C comes
// to the program beside its keys, not among them, on both builds, so a Ctrl-C typed before the
// key ahead of it is taken breaks at the prompt before.
Outcome Typed(const std::vector<std::string>& arguments, const TerminalSession::Setting& setting,
              const std::vector<KeyStep>& steps) {
  TerminalSession session(arguments, setting);
  EXPECT_TRUE(session.WaitFor("Enter the drive letter", 20000));
  WaitForConsole(session);
  for (const KeyStep& step : steps) {
    session.Type(step.Key);
    if (step.Shown == nullptr) break;
    std::vector<std::string> shown = session.UsedScreen();
    for (int waited = 0; waited < 20000 && (shown.empty() || shown.back() != step.Shown); waited += 50) {
      session.WaitFor("\x01never", 50);
      shown = session.UsedScreen();
    }
    EXPECT_EQ(shown.empty() ? "" : shown.back(), step.Shown) << "after " << testing::PrintToString(step.Key);
  }
  const int exitCode = session.WaitForExit(20000);
  return Outcome{exitCode, session.UsedScreen()};
}

TEST_P(WineKeys, SameScreensAndExitCodesAsLinux) {
  SKIP_WITHOUT_WINE();
  const KeysCase& test = GetParam();
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x12AB34CD, 65536);
  const std::vector<uint8_t> before = images::ReadFile(path);
  const Outcome linux = Typed({"--drive", "C=" + path, "--default", "C"}, TerminalSession::Setting(), test.Steps);
  const std::vector<uint8_t> afterLinux = images::ReadFile(path);
  images::WriteFile(path, before);
  const Outcome windows = Typed({"--drive", "C=" + WindowsPath(path), "--default", "C"}, OnWine(), test.Steps);
  EXPECT_EQ(linux.ExitCode, test.ExitCode);
  EXPECT_EQ(windows.ExitCode, test.ExitCode);
  EXPECT_EQ(windows.Screen, linux.Screen);
  EXPECT_EQ(images::ReadFile(path), afterLinux);
  if (test.ExitCode == 255) {
    EXPECT_EQ(images::ReadFile(path), before);
  }
}

const char* const Question = "Do you want to change it Y/N";
const char* const DigitsPrompt = "Enter an 8 Digit Hexadecimal Serial number";
INSTANTIATE_TEST_SUITE_P(
    Windows, WineKeys,
    testing::Values(KeysCase{"LetterThenNo", {{"c", Question}, {"n", nullptr}}, 0},
                    KeysCase{"AnswerOtherThanYes", {{"c", Question}, {"x", nullptr}}, 0},
                    KeysCase{"FunctionKeyIsTheDefaultDrive", {{keys::F1, nullptr}}, 0},
                    KeysCase{"EscapeIsTheDefaultDrive", {{keys::Escape, Question}, {"n", nullptr}}, 0},
                    KeysCase{"UpArrow", {{keys::Up, nullptr}}, 0},
                    KeysCase{"AccentedLetter", {{"\xc3\xa9", Question}, {"n", nullptr}}, 0},
                    KeysCase{"ChangeWithLowerCaseDigits",
                             {{"c", Question},
                              {"y", DigitsPrompt},
                              {"1", "1"},
                              {"2", "12"},
                              {"a", "12A"},
                              {"b", "12AB"},
                              {"3", "12AB3"},
                              {"4", "12AB34"},
                              {"c", "12AB34C"},
                              {"d", nullptr}},
                             0},
                    KeysCase{"CtrlCAtTheDrivePrompt", {{keys::CtrlC, nullptr}}, 255},
                    KeysCase{"CtrlCAtTheQuestion", {{"c", Question}, {keys::CtrlC, nullptr}}, 255},
                    KeysCase{"CtrlCAmongTheDigits",
                             {{"c", Question}, {"y", DigitsPrompt}, {"1", "1"}, {"2", "12"}, {keys::CtrlC, nullptr}},
                             255}),
    [](const testing::TestParamInfo<KeysCase>& info) { return std::string(info.param.Name); });

// Keys typed ahead with --type, with no console (setsid, standard input /dev/null, output to
// files): the same plain lines, reason line, exit code and image bytes as the Linux build with no
// terminal, for a change, a no, keys that run out and a typed Ctrl-C.
TEST(WineTypedKeys, WithoutAConsoleAsTheLinuxBuildWithoutATerminal) {
  SKIP_WITHOUT_WINE();
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 32, 0x12AB34CD, 65536);
  const std::vector<uint8_t> pristine = images::ReadFile(path);
  struct Run {
    int ExitCode;
    std::string Output, Errors;
    std::vector<uint8_t> Image;
  };
  const auto run = [&](const std::string& program, const std::string& drive, const std::string& keys) {
    images::WriteFile(path, pristine);
    const images::CommandResult ran = images::Run(program + " --drive '" + drive + "' --type '" + keys +
                                                  "' </dev/null >" + folder.Path("out") + " 2>" + folder.Path("err"));
    const std::vector<uint8_t> out = images::ReadFile(folder.Path("out")), err = images::ReadFile(folder.Path("err"));
    return Run{ran.ExitCode, std::string(out.begin(), out.end()), std::string(err.begin(), err.end()),
               images::ReadFile(path)};
  };
  struct Case {
    const char* Name;
    const char* Keys;
    int ExitCode;
    bool Changes;
  };
  for (const Case& test :
       {Case{"change", "cy1a2b3c4d", 0, true}, Case{"decline", "cn", 0, false},
        Case{"ran out at the question", "c", 255, false}, Case{"typed Ctrl-C in the entry", "cy12\\x03", 255, false}}) {
    SCOPED_TRACE(test.Name);
    const Run linux = run("setsid -w " VOLSER_BINARY, "C=" + path, test.Keys);
    const Run windows = run("WINEPREFIX='" WINE_PREFIX "' WINEDEBUG=-all setsid -w wine '" VOLSER_EXE "'",
                            "C=" + WindowsPath(path), test.Keys);
    EXPECT_EQ(linux.ExitCode, test.ExitCode) << linux.Errors;
    EXPECT_EQ(windows.ExitCode, test.ExitCode) << windows.Errors;
    EXPECT_NE(windows.Output.find("Your C:\\ Drive's Serial is:- 12AB34CD"), std::string::npos) << windows.Output;
    EXPECT_EQ(windows.Output, linux.Output);
    EXPECT_EQ(windows.Errors, linux.Errors);
    EXPECT_EQ(windows.Image, linux.Image);
    EXPECT_EQ(windows.Image != pristine, test.Changes);
  }
}

// On the console, the typed keys come first and the console's keyboard gives the rest.
TEST(WineTypedKeys, OnTheConsoleTheTypedKeysComeFirst) {
  SKIP_WITHOUT_WINE();
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 12, 0x12AB34CD, 1440);
  const std::vector<uint8_t> before = images::ReadFile(path);
  TerminalSession session({"--drive", "C=" + WindowsPath(path), "--type", "c"}, OnWine());
  EXPECT_TRUE(session.WaitFor("Do you want to change it", 20000)) << session.RawOutput();
  WaitForConsole(session);
  session.Type("n");
  EXPECT_EQ(session.WaitForExit(20000), 0);
  EXPECT_TRUE(ScreenHas(session.UsedScreen(), "You decided against changing your drives serial number."))
      << session.RawOutput();
  EXPECT_EQ(images::ReadFile(path), before);
}

// Without a console (no terminal, output to a file) volser.exe does not start: exit 2, the
// reason on standard error; so too for options it cannot take.
TEST(WineLauncher, WhatCannotStartEndsWithExitTwoAndTheReason) {
  SKIP_WITHOUT_WINE();
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 12, 0x12AB34CD, 1440);
  // A FAT16 volume cut to 1,000 bytes: its boot sector whole, the rest it claims gone.
  const std::string cut = images::MakeVolume(folder, "cut.img", 16, 0x12AB34CD, 16384);
  if (truncate(cut.c_str(), 1000) != 0) FAIL() << "cannot cut " << cut;
  const std::string wine = "WINEPREFIX='" WINE_PREFIX "' WINEDEBUG=-all setsid wine '" VOLSER_EXE "' ";
  struct Case {
    std::string Arguments, Reason;
  };
  const Case cases[] = {
      {"--drive 'C=" + WindowsPath(path) + "'", "no console"},
      {"--drive 'C=" + WindowsPath(folder.Path("missing.img")) + "'", "cannot open it"},
      {"--bogus", "unknown option '--bogus'"},
      {"--drive C", "--drive needs LETTER=PATH"},
      {"--partition C=1", "--partition names drive C:, which is not mounted"},
      {"--drive 'C=" + WindowsPath(cut) + "'", "not a valid FAT volume: it is longer than the disk"},
  };
  for (const Case& test : cases) {
    const images::CommandResult run =
        images::Run(wine + test.Arguments + " </dev/null >" + folder.Path("out") + " 2>" + folder.Path("err"));
    const std::vector<uint8_t> error = images::ReadFile(folder.Path("err"));
    const std::string reason(error.begin(), error.end());
    EXPECT_EQ(run.ExitCode, 2) << test.Arguments;
    EXPECT_EQ(reason.rfind("volser: ", 0), 0u) << test.Arguments << ": " << reason;
    EXPECT_NE(reason.find(test.Reason), std::string::npos) << test.Arguments << ": " << reason;
  }
}

// The options are read by one parser on both builds: the same refusal, word for word, and exit
// code 2 for each, with no console and no terminal.
TEST(WineLauncher, OptionsAreRefusedAsTheLinuxBuildRefusesThem) {
  SKIP_WITHOUT_WINE();
  images::ScratchFolder folder;
  const auto refusal = [&](const std::string& program, const std::string& arguments) {
    const images::CommandResult run =
        images::Run(program + " " + arguments + " </dev/null >/dev/null 2>" + folder.Path("err"));
    const std::vector<uint8_t> error = images::ReadFile(folder.Path("err"));
    return std::make_pair(run.ExitCode, std::string(error.begin(), error.end()));
  };
  for (const std::string& arguments :
       {std::string("-ab"), std::string("--frobnicate=1"), std::string("--dr"), std::string("--d C=x"),
        std::string("--help=1"), std::string("--drive C"), std::string("--drive 7=x"),
        std::string("--drive C=x --drive c=y"), std::string("--partition C=0"), std::string("--partition C=16385"),
        std::string("--default CD"), std::string("--type 'a\\q'"), std::string("-- --help"), std::string("extra"),
        std::string("--drive C=x --partition D=2")}) {
    SCOPED_TRACE(arguments);
    const auto linux = refusal("setsid -w " VOLSER_BINARY, arguments);
    const auto windows =
        refusal("WINEPREFIX='" WINE_PREFIX "' WINEDEBUG=-all setsid -w wine '" VOLSER_EXE "'", arguments);
    EXPECT_EQ(windows.first, 2) << windows.second;
    EXPECT_EQ(linux.first, 2) << linux.second;
    EXPECT_EQ(windows.second, linux.second);
  }
}

// The reason line escapes a path's control characters as the Linux build does, C1 controls
// among them, so that the same failure reads the same on both.
TEST(WineLauncher, TheReasonLineEscapesAsTheLinuxBuildDoes) {
  SKIP_WITHOUT_WINE();
  images::ScratchFolder folder;
  const std::string wine = "WINEPREFIX='" WINE_PREFIX "' WINEDEBUG=-all setsid wine '" VOLSER_EXE "' ";
  const std::string missing = WindowsPath(folder.Path("tab\tand next\xc2\x85line.img"));
  const images::CommandResult run =
      images::Run(wine + "--drive 'C=" + missing + "' </dev/null >/dev/null 2>" + folder.Path("err"));
  const std::vector<uint8_t> error = images::ReadFile(folder.Path("err"));
  const std::string reason(error.begin(), error.end());
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(reason.find('\n'), reason.size() - 1) << "one line: " << reason;
  EXPECT_NE(reason.find("tab\\tand next\\xc2\\x85line.img: "), std::string::npos) << reason;
}

// Help and version: exit 0 and the text on standard output, whether that is a file or the
// console; the version says what the Linux build's says. The help is longer than the console's
// screen: its last line is the one left to see there.
TEST(WineLauncher, HelpAndVersionGoToStandardOutputRedirectedOrNot) {
  SKIP_WITHOUT_WINE();
  images::ScratchFolder folder;
  const std::string version = images::Run(VOLSER_BINARY " --version").Output;
  ASSERT_EQ(version.rfind("volser ", 0), 0u) << version;
  const std::string wine = "WINEPREFIX='" WINE_PREFIX "' WINEDEBUG=-all setsid wine '" VOLSER_EXE "' ";
  struct Case {
    std::string Option, Says, LastLine;
  };
  for (const Case& test :
       {Case{"--version", version, "There is NO WARRANTY, to the extent permitted by law."},
        Case{"--help", "Usage: volser [--drive LETTER=PATH ...]", "with no console the typed keys ran out)."}}) {
    SCOPED_TRACE(test.Option);
    const images::CommandResult run = images::Run(wine + test.Option + " </dev/null >" + folder.Path("out"));
    const std::vector<uint8_t> bytes = images::ReadFile(folder.Path("out"));
    const std::string output(bytes.begin(), bytes.end());
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_NE(output.find(test.Says), std::string::npos) << output;
    EXPECT_NE(output.find(test.LastLine), std::string::npos) << output;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    TerminalSession session({test.Option}, OnWine());
    EXPECT_EQ(session.WaitForExit(20000), 0);
    EXPECT_TRUE(ScreenHas(session.UsedScreen(), test.LastLine)) << session.RawOutput();
  }
}

// Help and version into an output that cannot take them, or with none: the Linux build's write
// error and exit code 2, not success in silence.
TEST(WineLauncher, HelpAndVersionThatCannotBeWrittenAreAWriteError) {
  SKIP_WITHOUT_WINE();
  const std::string wine = "WINEPREFIX='" WINE_PREFIX "' WINEDEBUG=-all setsid wine '" VOLSER_EXE "' ";
  for (const auto& [arguments, says] :
       {std::pair<std::string, std::string>{"--help >/dev/full", "No space left on device"},
        std::pair<std::string, std::string>{"--version >&-", "Bad file descriptor"}}) {
    SCOPED_TRACE(arguments);
    const images::CommandResult run = images::Run(wine + arguments + " </dev/null");
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Output, "volser: write error: " + says + "\n");
  }
}

// The drives as the Linux build lists the same images: each image mounted by --drive with the
// same file system, serial, label and use, read from the JSON by Python's json module, and the
// machine's own letters in among them in letter order, with no console.
TEST(WineList, TheMountedImagesAsTheLinuxBuildListsThem) {
  SKIP_WITHOUT_WINE();
  images::ScratchFolder folder;
  const std::string fat = folder.Path("fat.img"), exfat = folder.Path("exfat.img"), ntfs = folder.Path("ntfs.img");
  ASSERT_EQ(images::Run("mkfs.fat -C -F 12 -n FLOPPY -i 12AB34CD '" + fat + "' 1440").ExitCode, 0);
  ASSERT_EQ(images::Run("truncate -s 8M '" + exfat + "' && mkfs.exfat -L ExData '" + exfat + "'").ExitCode, 0);
  ASSERT_EQ(images::Run("truncate -s 16M '" + ntfs + "' && mkntfs -F -Q -q -L 'NTFS VOL' '" + ntfs + "'").ExitCode, 0);
  const char reader[] =
      "import json, sys\n"
      "for drive in json.load(open(sys.argv[1], encoding='utf-8')):\n"
      "    print('\\t'.join([','.join(sorted(drive))] + [ascii(drive[key]) for key in\n"
      "        ['drive', 'path', 'fstype', 'serial', 'label', 'error', 'in_use', 'in_use_by']]))\n";
  images::WriteFile(folder.Path("reader.py"), std::vector<uint8_t>(reader, reader + sizeof reader - 1));
  // Each drive's line as Python read it, by its letter.
  const auto list = [&](const std::string& program, const std::string& arguments) {
    const images::CommandResult run =
        images::Run(program + " " + arguments + " --list --json </dev/null >" + folder.Path("list.json"));
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    const images::CommandResult read =
        images::Run("python3 '" + folder.Path("reader.py") + "' '" + folder.Path("list.json") + "'");
    EXPECT_EQ(read.ExitCode, 0) << read.Output;
    std::vector<std::pair<char, std::vector<std::string>>> drives;
    std::istringstream lines(read.Output);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream cells(line);
      for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
      if (fields.size() == 9 && fields[1].size() == 3) drives.emplace_back(fields[1][1], fields);
    }
    return drives;
  };
  const std::string mounted = "--drive 'D=" + WindowsPath(ntfs) + "' --drive 'A=" + WindowsPath(fat) +
                              "' --drive 'B=" + WindowsPath(exfat) + "'";
  const auto windows = list("WINEPREFIX='" WINE_PREFIX "' WINEDEBUG=-all setsid -w wine '" VOLSER_EXE "'", mounted);
  const auto linux =
      list("setsid -w " VOLSER_BINARY, "--drive 'A=" + fat + "' --drive 'B=" + exfat + "' --drive 'D=" + ntfs + "'");
  ASSERT_EQ(linux.size(), 3u);
  for (size_t index = 1; index < windows.size(); ++index)
    EXPECT_LT(windows[index - 1].first, windows[index].first) << "in letter order";
  for (const auto& [letter, expected] : linux) {
    SCOPED_TRACE(letter);
    const auto found =
        std::find_if(windows.begin(), windows.end(), [&](const auto& drive) { return drive.first == letter; });
    ASSERT_NE(found, windows.end()) << "not listed";
    const std::vector<std::string>& fields = found->second;
    const std::string image = letter == 'A' ? fat : letter == 'B' ? exfat : ntfs;
    std::string path = WindowsPath(image);
    std::string escaped;
    for (const char character : path) escaped += character == '\\' ? std::string("\\\\") : std::string(1, character);
    EXPECT_EQ(fields[2], "'" + escaped + "'");
    EXPECT_EQ(fields[0], expected[0]) << "every key in every object";
    for (size_t field = 3; field < fields.size(); ++field) EXPECT_EQ(fields[field], expected[field]);
  }
  EXPECT_EQ(linux[0].second[5], "'FLOPPY'");
  EXPECT_EQ(linux[1].second[5], "'ExData'");
  EXPECT_EQ(linux[2].second[5], "'NTFS VOL'");
  // The text: one line for each drive, the mounted ones with their cells aligned; no console needed.
  const images::CommandResult text =
      images::Run("WINEPREFIX='" WINE_PREFIX "' WINEDEBUG=-all setsid -w wine '" VOLSER_EXE "' " + mounted +
                  " --list </dev/null 2>&1");
  EXPECT_EQ(text.ExitCode, 0);
  EXPECT_EQ(text.Output.rfind("A:  " + WindowsPath(fat) + "  ", 0), 0u) << text.Output;
  EXPECT_NE(text.Output.find("  FAT12  12AB34CD  FLOPPY\n"), std::string::npos) << text.Output;
  EXPECT_EQ(std::count(text.Output.begin(), text.Output.end(), '\n'), static_cast<long>(windows.size())) << text.Output;
}

// A change that cannot take effect, as the user sees it: the image shown is replaced before the
// change (by another volume, or by a copy of itself: another file all the same), or cut short
// to 2 KiB. Exit code 1, the screen's line, one reason on standard error, and the file now at
// the path untouched.
struct FailedChangeCase {
  const char* Name;
  bool SameBytes;  // the replacement a copy of the image shown
  bool CutShort;   // no replacement: the image itself cut to 2 KiB
  const char* Reason;
};
void PrintTo(const FailedChangeCase& test, std::ostream* out) { *out << test.Name; }
class WineFailedChange : public testing::TestWithParam<FailedChangeCase> {};

TEST_P(WineFailedChange, ExitOneTheScreensLineOneReasonAndTheImageUnchanged) {
  SKIP_WITHOUT_WINE();
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "c.img", 16, 0x5A5A5A5A, 16384);
  const std::string other =
      GetParam().SameBytes ? folder.Path("copy.img") : images::MakeVolume(folder, "other.img", 16, 0x3C3C3C3C, 16384);
  if (GetParam().SameBytes) images::WriteFile(other, images::ReadFile(path));
  const std::string error = folder.Path("error.txt");
  TerminalSession::Setting setting = OnWine();
  setting.Wrapper = {"bash", "-c", "exec wine \"$@\" 2>'" + error + "'", "volser-under-wine"};
  TerminalSession session({"--drive", "C=" + WindowsPath(path)}, setting);
  ASSERT_TRUE(session.WaitFor("Enter the drive letter", 20000)) << session.RawOutput();
  WaitForConsole(session);
  session.Type("c");
  ASSERT_TRUE(session.WaitFor("Do you want to change it", 10000));
  if (GetParam().CutShort) {
    ASSERT_EQ(truncate(path.c_str(), 2048), 0);
  } else {
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  }
  const std::vector<uint8_t> replacement = images::ReadFile(path);
  session.Type("y");
  ASSERT_TRUE(session.WaitFor("Enter an 8 Digit", 10000));
  session.Type("12ab34cd");
  EXPECT_EQ(session.WaitForExit(20000), 1);
  EXPECT_TRUE(ScreenHas(session.UsedScreen(), "Your drives serial could not be changed."))
      << testing::PrintToString(session.UsedScreen());
  EXPECT_FALSE(ScreenHas(session.UsedScreen(), Changed));
  const std::vector<uint8_t> errorBytes = images::ReadFile(error);
  const std::string reason(errorBytes.begin(), errorBytes.end());
  EXPECT_EQ(reason, std::string("volser: C: ") + GetParam().Reason + "\n");
  const std::string kept = folder.Path("replacement.img");
  images::WriteFile(kept, replacement);
  const images::CommandResult compared = images::Run("cmp -l '" + kept + "' '" + path + "'");
  EXPECT_EQ(compared.ExitCode, 0) << compared.Output;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WineFailedChange,
    testing::Values(
        FailedChangeCase{"ReplacedByAnotherVolume", false, false, "the image was replaced since it was shown"},
        FailedChangeCase{"ReplacedByACopyOfItself", true, false, "the image was replaced since it was shown"},
        FailedChangeCase{"CutShort", false, true, "the volume is cut short: it is longer than the disk"}),
    [](const testing::TestParamInfo<FailedChangeCase>& info) { return std::string(info.param.Name); });

// The Windows back end's own test program, on copies of real images and a Wine drive whose
// device is one of them: faults through the table of Windows calls, alignment, key events.
class WineBackEnd : public testing::Test {
 protected:
  images::CommandResult RunCase(const std::string& name, char letter) {
    const std::string images = Folder.Path("images");
    std::filesystem::create_directories(images);
    images::MakeVolume(Folder, "images/fat32.img", 32, 0x12AB34CD, 65536);
    images::MakeVolume(Folder, "images/device.img", 16, 0x5A6B7C8D, 16384);
    std::filesystem::copy_file(images::MakeExfatVolume(Folder, "exfat.img", 16384, 512), images + "/exfat.img");
    std::filesystem::copy_file(images::MakeNtfsVolume(Folder, "ntfs.img", 16384, 0), images + "/ntfs.img");
    std::filesystem::copy_file(images + "/device.img", images + "/device-now.img");
    WineDrive drive(letter, images + "/device-now.img");
    return images::Run("WINEPREFIX='" WINE_PREFIX "' WINEDEBUG=-all wine '" BACK_END_TESTS_EXE "' '" +
                       WindowsPath(images) + "' " + letter + " " + name + " </dev/null 2>&1");
  }
  images::ScratchFolder Folder;
};

TEST_F(WineBackEnd, FaultsAlignmentAndKeyEvents) {
  SKIP_WITHOUT_WINE();
  if (!IsFile(BACK_END_TESTS_EXE)) GTEST_SKIP() << BACK_END_TESTS_EXE << " is missing (mingw-w64, package set windows)";
  const images::CommandResult run = RunCase("", 'W');
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Output.find("17 cases, 0 failed"), std::string::npos) << run.Output;
}

// What Wine cannot show, run on Windows by the same program and skipped here by name.
// Each case with a Wine drive of its own: the cases run side by side, and W: is the test's above.
struct NotShownCase {
  const char* Name;
  char Letter;
};
void PrintTo(const NotShownCase& test, std::ostream* out) { *out << test.Name; }
class WineCannotShow : public WineBackEnd, public testing::WithParamInterface<NotShownCase> {};
TEST_P(WineCannotShow, RunOnWindowsOnly) {
  SKIP_WITHOUT_WINE();
  if (!IsFile(BACK_END_TESTS_EXE)) GTEST_SKIP() << BACK_END_TESTS_EXE << " is missing (mingw-w64, package set windows)";
  const images::CommandResult run = RunCase(GetParam().Name, GetParam().Letter);
  if (run.ExitCode == 77) {
    const size_t at = run.Output.find("not shown under Wine");
    GTEST_SKIP() << run.Output.substr(at, run.Output.find('\n', at) - at);
  }
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
}
INSTANTIATE_TEST_SUITE_P(Windows, WineCannotShow,
                         testing::Values(NotShownCase{"LockRefusedWhileAFileIsOpen_NotShownUnderWine", 'U'},
                                         NotShownCase{"DismountGrantedOnTheLockedVolume_NotShownUnderWine", 'V'},
                                         NotShownCase{"WindowsReportsTheNewSerialAfterTheChange_NotShownUnderWine",
                                                      'X'}),
                         [](const testing::TestParamInfo<NotShownCase>& info) { return std::string(info.param.Name); });

}  // namespace
