// SPDX-License-Identifier: MIT
// volser --list and --list --json, run with no terminal at all: every drive in letter order with
// the file system, serial and label blkid reads from the same bytes, the JSON read by Python's
// own parser, paths of any bytes, who has a drive where a change would be refused (the change
// then tried and refused too), and the refusals and write errors of a list that cannot be given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "tests/end_to_end/holder_process.h"
#include "tests/host/test_images.h"

namespace {

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char character : text) quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
  return quoted + "'";
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

struct Listing {
  int ExitCode;
  std::string Output, Errors;
};

// With no controlling terminal (setsid) and nothing on standard input: the list needs neither.
Listing List(const images::ScratchFolder& folder, const std::string& arguments) {
  const std::string out = folder.Path("list.out"), err = folder.Path("list.err");
  const images::CommandResult run =
      images::Run("setsid -w " VOLSER_BINARY " " + arguments + " </dev/null >" + Quoted(out) + " 2>" + Quoted(err));
  return {run.ExitCode, Text(images::ReadFile(out)), Text(images::ReadFile(err))};
}

// Each object of the JSON as Python's json module reads it, one line each: its keys, then the
// values of the fixed keys, each as Python's ascii() writes it ('text', None, True).
const char JsonReader[] =
    "import json, sys\n"
    "drives = json.load(open(sys.argv[1], encoding='utf-8'))\n"
    "assert isinstance(drives, list)\n"
    "keys = ['drive', 'path', 'fstype', 'serial', 'label', 'error', 'in_use', 'in_use_by']\n"
    "for drive in drives:\n"
    "    print('\\t'.join([','.join(sorted(drive))] + [ascii(drive.get(key)) for key in keys]))\n";
const char AllKeys[] = "drive,error,fstype,in_use,in_use_by,label,path,serial";

struct JsonDrive {
  std::string Keys, Drive, Path, FileSystem, Serial, Label, Error, InUse, InUseBy;
};

std::vector<JsonDrive> ReadJson(const images::ScratchFolder& folder, const std::string& json) {
  const std::string file = folder.Path("list.json"), reader = folder.Path("reader.py");
  images::WriteFile(file, std::vector<uint8_t>(json.begin(), json.end()));
  images::WriteFile(reader, std::vector<uint8_t>(JsonReader, JsonReader + sizeof JsonReader - 1));
  const images::CommandResult read = images::Run("python3 " + Quoted(reader) + " " + Quoted(file));
  EXPECT_EQ(read.ExitCode, 0) << "not valid JSON to Python:\n" << read.Output << "\n" << json;
  std::vector<JsonDrive> drives;
  for (const std::string& line : Lines(read.Output)) {
    std::vector<std::string> fields;
    std::istringstream stream(line);
    for (std::string field; std::getline(stream, field, '\t');) fields.push_back(field);
    if (fields.size() != 9) {
      ADD_FAILURE() << "unexpected line from the reader: " << line;
      continue;
    }
    drives.push_back(
        {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7], fields[8]});
  }
  return drives;
}

std::string Ascii(const std::string& text) { return "'" + text + "'"; }

std::string BlkidValue(const std::string& path, uint64_t offset, const char* tag) {
  std::string value =
      images::Run("blkid -p -s " + std::string(tag) + " -o value -O " + std::to_string(offset) + " " + Quoted(path))
          .Output;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// blkid's UUID as the conversation shows the serial: FAT's and exFAT's without the dash, NTFS's
// last eight digits.
std::string SerialAsShown(const std::string& uuid) {
  std::string digits;
  for (const char character : uuid)
    if (character != '-') digits += character;
  return digits.size() > 8 ? digits.substr(digits.size() - 8) : digits;
}

// The cells of a text line, split where two blanks or more part them.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  const std::regex gap("  +");
  for (std::sregex_token_iterator cell(line.begin(), line.end(), gap, -1), end; cell != end; ++cell)
    cells.push_back(*cell);
  return cells;
}

struct ListedVolume {
  char Letter;
  const char* Name;
  const char* FileSystem;
  std::string Command;  // makes the image at %s
  uint64_t Offset = 0;  // where blkid finds the volume
};

TEST(DriveList, EveryDriveInLetterOrderWithTheSerialAndLabelBlkidReads) {
  images::ScratchFolder folder;
  const std::string partitioned = folder.Path("f16.volume");
  ASSERT_EQ(images::Run("mkfs.fat -C -F 16 -n INGPT -i 0F16CAFE " + Quoted(partitioned) + " 16384").ExitCode, 0);
  images::PutInDisk(folder, "gpt.img", "gpt", partitioned, "");
  const std::vector<ListedVolume> volumes = {
      {'G', "exfat-unnamed.img", "EXFAT", "truncate -s 8M %s && mkfs.exfat %s"},
      {'E', "ntfs.img", "NTFS", "truncate -s 16M %s && mkntfs -F -Q -q -L 'NTFS VOL' %s"},
      {'A', "fat12.img", "FAT12", "mkfs.fat -C -F 12 -n FLOPPY -i 12AB34CD %s 1440"},
      // The root directory's label is the volume's, whatever the boot sector's copy says.
      {'B', "fat12-boot-differs.img", "FAT12",
       "mkfs.fat -C -F 12 -n FLOPPY %s 1440 && printf 'BOOTONLY   ' | dd of=%s bs=1 seek=43 conv=notrunc status=none"},
      {'L', "ntfs-unnamed.img", "NTFS", "truncate -s 16M %s && mkntfs -F -Q -q %s"},
      {'C', "fat32-unnamed.img", "FAT32", "mkfs.fat -C -F 32 -i 32323232 %s 40960"},
      {'F', "gpt.img", "FAT16", "", images::PartitionOffset},
      {'D', "exfat.img", "EXFAT", "truncate -s 8M %s && mkfs.exfat -L ExData %s"},
  };
  std::string arguments;
  for (const ListedVolume& volume : volumes) {
    const std::string path = folder.Path(volume.Name);
    if (!volume.Command.empty()) {
      ASSERT_EQ(images::Run(std::regex_replace(volume.Command, std::regex("%s"), Quoted(path))).ExitCode, 0)
          << volume.Command;
    }
    arguments += std::string(" --drive ") + volume.Letter + "=" + Quoted(path);
  }
  std::vector<ListedVolume> inOrder = volumes;
  std::sort(inOrder.begin(), inOrder.end(),
            [](const ListedVolume& one, const ListedVolume& other) { return one.Letter < other.Letter; });

  const Listing text = List(folder, arguments + " --list");
  EXPECT_EQ(text.ExitCode, 0) << text.Errors;
  EXPECT_EQ(text.Errors, "");
  EXPECT_EQ(text.Output.find('\x1b'), std::string::npos) << "no screen is drawn or cleared: " << text.Output;
  const std::vector<std::string> lines = Lines(text.Output);
  ASSERT_EQ(lines.size(), volumes.size()) << text.Output;
  const Listing json = List(folder, arguments + " --list --json");
  EXPECT_EQ(json.ExitCode, 0) << json.Errors;
  const std::vector<JsonDrive> drives = ReadJson(folder, json.Output);
  ASSERT_EQ(drives.size(), volumes.size()) << json.Output;

  for (size_t index = 0; index < inOrder.size(); ++index) {
    const ListedVolume& volume = inOrder[index];
    SCOPED_TRACE(volume.Name);
    const std::string path = folder.Path(volume.Name);
    const std::string serial = SerialAsShown(BlkidValue(path, volume.Offset, "UUID"));
    const std::string label = BlkidValue(path, volume.Offset, "LABEL");
    ASSERT_EQ(serial.size(), 8u) << "blkid reads no serial";
    std::vector<std::string> expected = {std::string(1, volume.Letter) + ":", path, volume.FileSystem, serial};
    if (!label.empty()) expected.push_back(label);
    EXPECT_EQ(Cells(lines[index]), expected) << lines[index];

    const JsonDrive& drive = drives[index];
    EXPECT_EQ(drive.Keys, AllKeys);
    EXPECT_EQ(drive.Drive, Ascii(std::string(1, volume.Letter)));
    EXPECT_EQ(drive.Path, Ascii(path));
    EXPECT_EQ(drive.FileSystem, Ascii(volume.FileSystem));
    EXPECT_EQ(drive.Serial, Ascii(serial));
    EXPECT_EQ(drive.Label, Ascii(label));
    EXPECT_EQ(drive.Error, "None");
    // Images of our own that nobody else has open: the lease says so.
    EXPECT_EQ(drive.InUse, "False");
    EXPECT_EQ(drive.InUseBy, "None");
  }
}

// A label the file system's own structures no longer give (NTFS's $Volume record damaged) is
// unknown, null in the JSON, not an empty label; the serial, in the boot sector, is still shown.
TEST(DriveList, ALabelThatCannotBeReadIsNullAndTheSerialStillShown) {
  images::ScratchFolder folder;
  const std::string path = folder.Path("ntfs.img");
  ASSERT_EQ(images::Run("truncate -s 16M " + Quoted(path) + " && mkntfs -F -Q -q -L LOST " + Quoted(path)).ExitCode, 0);
  std::vector<uint8_t> image = images::ReadFile(path);
  const auto little = [&](size_t at, size_t bytes) {
    uint64_t value = 0;
    for (size_t index = bytes; index-- > 0;) value = value << 8 | image[at + index];
    return value;
  };
  // The MFT's cluster, the cluster's size and the record's (2 to the minus its code's bytes).
  const uint64_t clusterBytes = little(11, 2) * image[13];
  const uint64_t recordBytes = image[64] > 0x7F ? uint64_t{1} << (256 - image[64]) : image[64] * clusterBytes;
  const size_t volumeRecord = little(48, 8) * clusterBytes + 3 * recordBytes;
  ASSERT_EQ(std::string(image.begin() + volumeRecord, image.begin() + volumeRecord + 4), "FILE");
  std::copy_n("BAAD", 4, image.begin() + volumeRecord);
  images::WriteFile(path, image);
  char serial[9];
  snprintf(serial, sizeof serial, "%02X%02X%02X%02X", image[75], image[74], image[73], image[72]);

  const Listing text = List(folder, "--drive C=" + Quoted(path) + " --list");
  EXPECT_EQ(text.ExitCode, 0) << text.Errors;
  EXPECT_EQ(text.Output, "C:  " + path + "  NTFS  " + serial + "\n");
  const std::vector<JsonDrive> drives =
      ReadJson(folder, List(folder, "--drive C=" + Quoted(path) + " --list --json").Output);
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].Serial, Ascii(serial));
  EXPECT_EQ(drives[0].Label, "None");
  EXPECT_EQ(drives[0].Error, "None");
}

// Paths are the user's bytes: each drive stays one line of text, with control characters and
// bytes that are no UTF-8 written as C escapes, and the JSON stays valid, those bytes as U+FFFD.
TEST(DriveList, PathsOfAnyBytesStayOneLineAndValidJson) {
  images::ScratchFolder folder;
  const std::string volume = images::MakeVolume(folder, "v.img", 12, 0x12AB34CD, 1440);
  struct PathCase {
    char Letter;
    std::string Name, Escaped, InPython;
  };
  const std::vector<PathCase> cases = {
      {'A', "tab\there", "tab\\there", "tab\\there"},
      {'B', "line\nfeed", "line\\nfeed", "line\\nfeed"},
      {'C', "esc\x1b[31mred", "esc\\x1b[31mred", "esc\\x1b[31mred"},
      {'D', "bad\xff\xfeutf8", "bad\\xff\\xfeutf8", "bad\\ufffd\\ufffdutf8"},
      {'E', "caf\xc3\xa9 \"q\" back\\slash", "caf\xc3\xa9 \"q\" back\\slash", "caf\\xe9 \"q\" back\\\\slash"},
      {'F', "c1\xc2\x85next", "c1\\xc2\\x85next", "c1\\x85next"},
      {'G', "cut\xe2\x82", "cut\\xe2\\x82", "cut\\ufffd\\ufffd"},
  };
  std::string arguments;
  for (const PathCase& test : cases) {
    images::WriteFile(folder.Path(test.Name), images::ReadFile(volume));
    arguments += std::string(" --drive ") + test.Letter + "=" + Quoted(folder.Path(test.Name));
  }
  const Listing text = List(folder, arguments + " --list");
  EXPECT_EQ(text.ExitCode, 0) << text.Errors;
  const std::vector<std::string> lines = Lines(text.Output);
  ASSERT_EQ(lines.size(), cases.size()) << text.Output;
  for (const char byte : text.Output)
    EXPECT_TRUE(static_cast<unsigned char>(byte) >= 0x20 || byte == '\n') << "a control byte: " << text.Output;
  const Listing json = List(folder, arguments + " --list --json");
  EXPECT_EQ(json.ExitCode, 0) << json.Errors;
  const std::vector<JsonDrive> drives = ReadJson(folder, json.Output);
  ASSERT_EQ(drives.size(), cases.size()) << json.Output;
  for (size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].Escaped);
    EXPECT_EQ(Cells(lines[index]).at(1), folder.Path(cases[index].Escaped)) << lines[index];
    EXPECT_EQ(drives[index].Path, Ascii(folder.Path(cases[index].InPython)));
    EXPECT_EQ(drives[index].Serial, Ascii("12AB34CD"));
  }
}

// /proc's files say they are empty: read as a stream, not by their size.
std::string CommandOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string command;
  std::getline(file, command);
  return command;
}

struct UseCase {
  const char* Name;
  std::string Path;
  std::string InUseBy;  // the reason the list gives, and the change's refusal holds
};

// The list says who has a drive where a change would be refused, in the change's own words, and
// the change is then refused indeed; a drive it could not tell about is null, never free.
void ExpectListedUse(const images::ScratchFolder& folder, const std::vector<UseCase>& cases) {
  for (const UseCase& test : cases) {
    SCOPED_TRACE(test.Name);
    const std::string drive = " --drive C=" + Quoted(test.Path);
    const Listing text = List(folder, drive + " --list");
    EXPECT_EQ(text.ExitCode, 0) << text.Errors;
    const std::vector<std::string> lines = Lines(text.Output);
    ASSERT_EQ(lines.size(), 1u) << text.Output;
    const std::vector<JsonDrive> drives = ReadJson(folder, List(folder, drive + " --list --json").Output);
    ASSERT_EQ(drives.size(), 1u);
    if (test.InUseBy.empty()) {
      EXPECT_EQ(Cells(lines[0]).size(), 4u) << "nothing said of its users: " << lines[0];
      EXPECT_EQ(drives[0].InUse, "None") << "not looked at: neither free nor in use";
      EXPECT_EQ(drives[0].InUseBy, "None");
      continue;
    }
    EXPECT_EQ(Cells(lines[0]).back(), "in use: " + test.InUseBy) << lines[0];
    EXPECT_EQ(drives[0].InUse, "True");
    EXPECT_EQ(drives[0].InUseBy, Ascii(test.InUseBy));
    const std::vector<uint8_t> before = images::ReadFile(test.Path);
    const Listing change = List(folder, drive + " --type cy0BADC0DE");
    EXPECT_EQ(change.ExitCode, 1) << change.Output;
    EXPECT_NE(change.Errors.find(test.InUseBy), std::string::npos) << change.Errors;
    EXPECT_TRUE(images::Differences(before, images::ReadFile(test.Path)).empty());
  }
}

TEST(DriveList, AnImageAnotherProgramHasIsInUseInTheChangesWords) {
  images::ScratchFolder folder;
  const std::string locked = images::MakeVolume(folder, "locked.img", 12, 0x12AB34CD, 1440);
  const std::string opened = images::MakeVolume(folder, "opened.img", 12, 0x12AB34CD, 1440);
  // A lock on a byte of its own, as emulators lock their disk images.
  Holder locker([&] {
    const int descriptor = open(locked.c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 100;
    lock.l_len = 1;
    return descriptor >= 0 && fcntl(descriptor, F_SETLK, &lock) == 0;
  });
  Holder opener([&] { return open(opened.c_str(), O_RDWR) >= 0; });
  ASSERT_TRUE(locker.Ready && opener.Ready);
  ExpectListedUse(folder,
                  {
                      {"locked", locked,
                       "busy: another program holds a lock on the image (pid " + std::to_string(locker.Pid) + ")"},
                      {"opened for writing", opened, "busy: another program has the image open"},
                  });
}

// A user who does not own the image gets no lease: whether anyone has it open is then not
// known, and the list says null, even with a writer there, never free.
TEST(DriveList, AnImageOfAnotherUsersIsNotCheckedNorCalledFree) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  if (images::Run("command -v setpriv").ExitCode != 0) GTEST_SKIP() << "setpriv is not installed";
  images::ScratchFolder folder;
  const std::string path = images::MakeVolume(folder, "shared.img", 12, 0x12AB34CD, 1440);
  ASSERT_EQ(images::Run("chmod 755 " + Quoted(folder.Path("")) + " && chmod 666 " + Quoted(path)).ExitCode, 0);
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  for (const bool opened : {false, true}) {
    SCOPED_TRACE(opened ? "another program has it open for writing" : "nobody has it open");
    std::unique_ptr<Holder> writer;
    if (opened) {
      writer = std::make_unique<Holder>([&] { return open(path.c_str(), O_RDWR) >= 0; });
      ASSERT_TRUE(writer->Ready);
    }
    const images::CommandResult run = images::Run(asNobody + " " VOLSER_BINARY " --drive C=" + Quoted(path) +
                                                  " --list --json </dev/null >" + Quoted(folder.Path("list.out")));
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    const std::vector<JsonDrive> drives = ReadJson(folder, Text(images::ReadFile(folder.Path("list.out"))));
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].Serial, Ascii("12AB34CD")) << "read, as the other user may";
    EXPECT_EQ(drives[0].InUse, "None");
    EXPECT_EQ(drives[0].InUseBy, "None");
  }
}

TEST(DriveList, OnLoopDevicesTheKernelsClaimsAreInUseAndNothingElseIsCalledFree) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  images::ScratchFolder folder;
  const std::string backing = images::MakeVolume(folder, "backing.img", 32, 0x32323232, 40960);
  const std::string claimed = images::MakeVolume(folder, "claimed.img", 16, 0x16161616, 16384);
  images::LoopDevice free(backing), held(claimed);
  if (!free.Problem().empty()) GTEST_SKIP() << free.Problem();
  if (!held.Problem().empty()) GTEST_SKIP() << held.Problem();
  // An exclusive opener the kernel knows of, as a mount or a file system in user space is.
  Holder exclusive([&] { return open(held.Path.c_str(), O_RDONLY | O_EXCL) >= 0; });
  ASSERT_TRUE(exclusive.Ready);
  ExpectListedUse(
      folder, {
                  {"an image behind a loop device", backing, "busy: the image is the backing file of " + free.Path},
                  {"a loop device the kernel lets us claim", free.Path, ""},
                  {"a loop device another program claims", held.Path,
                   "busy: " + held.Path + " is open in another program (pid " + std::to_string(exclusive.Pid) + ", " +
                       CommandOf(exclusive.Pid) + ")"},
              });
}

// A list that cannot be given says why on standard error and ends with exit code 2: a drive that
// cannot be served, --json alone, an output that cannot take it.
TEST(DriveList, WhatCannotBeListedEndsWithExitTwoAndOneLine) {
  images::ScratchFolder folder;
  const std::string volume = images::MakeVolume(folder, "v.img", 12, 0x12AB34CD, 1440);
  const std::string zeros = folder.Path("zeros.img");
  images::WriteFile(zeros, std::vector<uint8_t>(1 << 20, 0));
  struct Case {
    const char* Name;
    std::string Arguments, Says;
  };
  for (const Case& test : {
           Case{"a drive that cannot be served", "--drive C=" + volume + " --drive D=" + zeros + " --list",
                "volser: D: " + zeros + ": no FAT, exFAT or NTFS volume and no partition table\n"},
           Case{"--json without --list", "--drive C=" + volume + " --json",
                "volser: --json goes with --list (see volser --help)\n"},
           Case{"standard output full", "--drive C=" + volume + " --list >/dev/full",
                "volser: write error: No space left on device\n"},
           Case{"standard output closed", "--drive C=" + volume + " --list --json >&-",
                "volser: write error: Bad file descriptor\n"},
       }) {
    SCOPED_TRACE(test.Name);
    const images::CommandResult run =
        images::Run("setsid -w " VOLSER_BINARY " " + test.Arguments + " </dev/null 2>" + folder.Path("err"));
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(Text(images::ReadFile(folder.Path("err"))), test.Says);
  }
}

}  // namespace
