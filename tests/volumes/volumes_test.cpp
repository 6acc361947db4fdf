// SPDX-License-Identifier: MIT
// The volumes library on its own, on disks in memory: images made by mkfs.fat, mkfs.exfat and
// mkntfs (bare and inside MBR and GPT disks) read into memory, changed by the library alone,
// then written out and checked by tools we did not write; the kinds of failure it reports; and
// a change's order of writes, flushes, read-back and undo as the medium sees them.
#include "volumes/volumes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/host/test_images.h"
#include "tests/volumes/memory_disk.h"

namespace {

const uint8_t NewSerial[4] = {0xCD, 0x34, 0xAB, 0x12};

std::string SerialAt(const std::vector<uint8_t>& bytes, size_t at) {
  char text[9];
  snprintf(text, sizeof text, "%02X%02X%02X%02X", bytes[at + 3], bytes[at + 2], bytes[at + 1], bytes[at]);
  return text;
}

// Plan and commit a change of the located volume.
DiskResult Change(MemoryDisk& disk, const VolumeLocation& location) {
  ChangePlan plan;
  if (DiskResult failed = location.Boot.System->PlanChange(disk, location, NewSerial, plan)) return failed;
  return CommitChange(disk, plan);
}

enum class Format { Fat12, Fat16, Fat32, Exfat, Ntfs };

struct VolumeCase {
  const char* Name;
  Format Kind;
  const char* Table;  // "", "mbr" or "gpt"
  const char* Type;   // as the media-ID record names it
};

void PrintTo(const VolumeCase& test, std::ostream* out) { *out << test.Name; }

class RealVolumes : public testing::TestWithParam<VolumeCase> {};

TEST_P(RealVolumes, AreFoundAndChangedInEveryCopyAndNothingElse) {
  const VolumeCase& test = GetParam();
  images::ScratchFolder folder;
  const bool partitioned = *test.Table != 0;
  const uint64_t offset = partitioned ? images::PartitionOffset : 0;
  constexpr unsigned Kibibytes = 32 * 1024;
  std::string path;
  switch (test.Kind) {
    case Format::Fat12: path = images::MakeVolume(folder, "v.img", 12, 0x5A5A5A5A, 1440); break;
    case Format::Fat16: path = images::MakeVolume(folder, "v.img", 16, 0x5A5A5A5A, 16384); break;
    case Format::Fat32: path = images::MakeVolume(folder, "v.img", 32, 0x5A5A5A5A, 40960); break;
    case Format::Exfat: path = images::MakeExfatVolume(folder, "v.img", Kibibytes, 512); break;
    case Format::Ntfs: path = images::MakeNtfsVolume(folder, "v.img", Kibibytes, offset / 512); break;
  }
  if (partitioned) path = images::PutInDisk(folder, "disk.img", test.Table, path, "7");
  const std::vector<uint8_t> before = images::ReadFile(path);
  const std::string blkidBefore = images::SerialByBlkid(path, offset);

  MemoryDisk disk(before);
  VolumeLocation location;
  const DiskResult failed = LocateVolume(disk, 0, location);
  ASSERT_FALSE(failed) << failed->Text();
  EXPECT_EQ(location.Offset, offset);
  char label[11], type[8];
  VolumeNames(location, label, type);
  EXPECT_EQ(std::string(type, 8), test.Type);
  const size_t serialAt = offset + location.Boot.SerialOffset;

  const DiskResult changed = Change(disk, location);
  ASSERT_FALSE(changed) << changed->Text();
  EXPECT_EQ(disk.Cache, disk.Medium) << "every write flushed";

  // Where the format keeps its copies, independently of the library's plan.
  std::set<size_t> allowed;
  std::vector<size_t> copies = {serialAt};
  const size_t sector = location.Boot.BytesPerSector;
  if (test.Kind == Format::Fat32) copies.push_back(serialAt + 6 * sector);
  if (test.Kind == Format::Exfat) copies.push_back(serialAt + 12 * sector);
  if (test.Kind == Format::Ntfs) copies.push_back(serialAt + Kibibytes * size_t{1024} - sector);
  for (const size_t copy : copies)
    for (size_t at = 0; at < 4; ++at) allowed.insert(copy + at);
  if (test.Kind == Format::Exfat)
    for (const size_t checksumSector : {11, 23})
      for (size_t at = 0; at < sector; ++at) allowed.insert(offset + checksumSector * sector + at);
  for (const size_t at : images::Differences(before, disk.Medium))
    EXPECT_TRUE(allowed.count(at)) << "byte " << at << " changed";
  for (const size_t copy : copies) EXPECT_EQ(SerialAt(disk.Medium, copy), "12AB34CD") << "the copy at " << copy;

  images::WriteFile(path, disk.Medium);
  if (test.Kind == Format::Ntfs) {
    // The high half of NTFS's 64-bit serial is kept.
    EXPECT_EQ(images::SerialByBlkid(path, offset), blkidBefore.substr(0, 8) + "12AB34CD");
    const images::CommandResult fix = images::CheckWith("ntfsfix -n", path, offset, Kibibytes * uint64_t{1024});
    EXPECT_EQ(fix.ExitCode, 0) << fix.Output;
  } else {
    EXPECT_EQ(images::SerialByBlkid(path, offset), "12AB-34CD");
    const images::CommandResult fsck =
        images::CheckWith(test.Kind == Format::Exfat ? "fsck.exfat -n" : "fsck.fat -n", path, offset);
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, RealVolumes,
                         testing::Values(VolumeCase{"Fat12", Format::Fat12, "", "FAT12   "},
                                         VolumeCase{"Fat16", Format::Fat16, "", "FAT16   "},
                                         VolumeCase{"Fat32", Format::Fat32, "", "FAT32   "},
                                         VolumeCase{"Exfat", Format::Exfat, "", "EXFAT   "},
                                         VolumeCase{"Ntfs", Format::Ntfs, "", "NTFS    "},
                                         VolumeCase{"MbrDiskFat32", Format::Fat32, "mbr", "FAT32   "},
                                         VolumeCase{"GptDiskFat32", Format::Fat32, "gpt", "FAT32   "},
                                         VolumeCase{"MbrDiskExfat", Format::Exfat, "mbr", "EXFAT   "},
                                         VolumeCase{"GptDiskNtfs", Format::Ntfs, "gpt", "NTFS    "}),
                         [](const testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.Name); });

// What each failure is, by kind, with the words people read: a caller decides by the kind.
TEST(FailureKinds, SayWhatWentWrong) {
  images::ScratchFolder folder;
  const std::vector<uint8_t> fat32 = images::ReadFile(images::MakeVolume(folder, "fat32.img", 32, 0x5A5A5A5A, 40960));
  const std::vector<uint8_t> exfat = images::ReadFile(images::MakeExfatVolume(folder, "exfat.img", 8 * 1024, 512));
  const std::vector<uint8_t> mbr = images::ReadFile(images::MakePartitionedDisk(folder, "mbr.img", "mbr", 32, 1));
  const std::vector<uint8_t> gpt = images::ReadFile(images::MakePartitionedDisk(folder, "gpt.img", "gpt", 32, 1));
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    unsigned Partition;
    uint64_t FailingReadAt, ShortReadAt;
    ErrorKind Kind;
    std::string Text;
  };
  std::vector<uint8_t> exfatBackupChanged = exfat;
  exfatBackupChanged[12 * 512 + 72] ^= 1;  // the backup region's volume length
  std::vector<uint8_t> bothGptHeadersGone = gpt;
  bothGptHeadersGone[512] = 'X';
  bothGptHeadersGone[gpt.size() - 512] = 'X';
  std::vector<uint8_t> fat16CutShort = images::ReadFile(images::MakeVolume(folder, "fat16.img", 16, 1, 16384));
  fat16CutShort.resize(1000);
  std::vector<uint8_t> mbrCutShort = mbr;
  mbrCutShort.resize(10 << 20);  // partition 2, the FAT one, ends at 20 MiB
  const uint64_t none = MemoryDisk::Nowhere, exfatBackup = 12 * 512;
  const Case cases[] = {
      {"zeros", std::vector<uint8_t>(1 << 20), 0, none, none, ErrorKind::NotThisFileSystem,
       "no FAT, exFAT or NTFS volume and no partition table"},
      {"sector 0 unreadable", fat32, 0, 0, none, ErrorKind::InputOutput, "cannot read sector 0: Input/output error"},
      {"sector 0 cut short", fat32, 0, none, 0, ErrorKind::InputOutput, "cannot read sector 0: short read"},
      {"a partition asked of a bare volume", fat32, 2, none, none, ErrorKind::NotThisFileSystem,
       "holds no partition table, so it has no partition 2"},
      {"FAT longer than its disk", fat16CutShort, 0, none, none, ErrorKind::Damaged,
       "not a valid FAT volume: it is longer than the disk"},
      {"exFAT whose backup region differs", exfatBackupChanged, 0, none, none, ErrorKind::Damaged,
       "not a valid exFAT volume: the backup boot region is not a copy of the main one"},
      {"exFAT whose backup region cannot be read", exfat, 0, exfatBackup, none, ErrorKind::InputOutput,
       "cannot read the backup boot sector: Input/output error"},
      {"exFAT whose backup region's read is cut short", exfat, 0, none, exfatBackup, ErrorKind::InputOutput,
       "cannot read the backup boot sector: short read"},
      {"an empty MBR slot", mbr, 3, none, none, ErrorKind::NotThisFileSystem,
       "partition 3 is empty (MBR disk, partition 1 type 83h; partition 2 type 0Ch)"},
      {"an MBR whose volume's partition runs past the disk", mbrCutShort, 0, none, none, ErrorKind::NotThisFileSystem,
       "no FAT, exFAT or NTFS volume (MBR disk, partition 1 type 83h; partition 2 type 0Ch: it lies past the end of "
       "the disk)"},
      {"a GPT with neither header", bothGptHeadersGone, 0, none, none, ErrorKind::Damaged,
       "no usable GPT (primary: no header; backup: no header)"},
  };
  for (const Case& test : cases) {
    MemoryDisk disk(test.Bytes);
    disk.FailingReadAt = test.FailingReadAt;
    disk.ShortReadAt = test.ShortReadAt;
    VolumeLocation location;
    const DiskResult failed = LocateVolume(disk, test.Partition, location);
    ASSERT_TRUE(failed) << test.Name;
    EXPECT_EQ(failed->Kind, test.Kind) << test.Name;
    EXPECT_EQ(failed->Text(), test.Text) << test.Name;
  }
}

// FAT32's backup boot sector is missing only where the boot sector says so (0 or FFFFh); one the
// boot sector names that cannot be read whole, or that it puts past its reserved sectors, refuses
// the change and nothing is written. A sector that reads whole and holds no boot sector is no
// copy, and is left alone.
TEST(FatBackup, IsMissingOnlyWhereTheBootSectorSaysSo) {
  images::ScratchFolder folder;
  const std::vector<uint8_t> fat32 = images::ReadFile(images::MakeVolume(folder, "fat32.img", 32, 0x5A5A5A5A, 40960));
  constexpr size_t BackupField = 50, Serial = 0x43, Backup = 6 * 512;
  struct Case {
    const char* Name;
    int BackupSector;  // written into the boot sector; -1 leaves mkfs.fat's 6
    bool BackupZeroed;
    size_t CutTo;  // the disk's length once the volume is found; 0 for as made
    uint64_t ShortReadAt;
    const char* Reason;  // empty where the change is made
    std::vector<size_t> Copies;
  };
  const uint64_t none = MemoryDisk::Nowhere;
  for (const Case& test : {
           Case{"sound", -1, false, 0, none, "", {Serial, Backup + Serial}},
           Case{"none, FFFFh", 0xFFFF, false, 0, none, "", {Serial}},
           Case{"none, 0", 0, false, 0, none, "", {Serial}},
           Case{"sector 6 holds no boot sector", -1, true, 0, none, "", {Serial}},
           Case{"its read cut short", -1, false, 0, Backup, "cannot read the backup boot sector: short read", {}},
           Case{"the disk cut short before it",
                -1,
                false,
                Backup,
                none,
                "the backup boot sector lies past the end of the disk",
                {}},
           Case{"past the reserved sectors",
                32,
                false,
                0,
                none,
                "refused: the boot sector puts its backup in sector 32, past its 32 reserved sectors",
                {}},
       }) {
    SCOPED_TRACE(test.Name);
    std::vector<uint8_t> bytes = fat32;
    if (test.BackupSector >= 0) {
      bytes[BackupField] = static_cast<uint8_t>(test.BackupSector);
      bytes[BackupField + 1] = static_cast<uint8_t>(test.BackupSector >> 8);
    }
    if (test.BackupZeroed) std::fill(bytes.begin() + Backup, bytes.begin() + Backup + 512, 0);
    MemoryDisk disk(bytes);
    VolumeLocation location;
    const DiskResult located = LocateVolume(disk, 0, location);
    ASSERT_FALSE(located) << located->Text();
    if (test.CutTo != 0) {
      bytes.resize(test.CutTo);
      disk.Cache = disk.Medium = bytes;
    }
    disk.ShortReadAt = test.ShortReadAt;
    const DiskResult failed = Change(disk, location);
    if (*test.Reason != 0) {
      ASSERT_TRUE(failed) << "changed";
      EXPECT_EQ(failed->Text(), test.Reason);
      EXPECT_TRUE(disk.Writes.empty()) << disk.Writes.size() << " writes";
      continue;
    }
    ASSERT_FALSE(failed) << failed->Text();
    std::vector<size_t> expected;
    for (const size_t copy : test.Copies) {
      EXPECT_EQ(SerialAt(disk.Medium, copy), "12AB34CD") << "the copy at " << copy;
      for (size_t at = copy; at < copy + 4; ++at) expected.push_back(at);
    }
    EXPECT_EQ(images::Differences(bytes, disk.Medium), expected);
  }
}

// exFAT's backup region is written and flushed first; when the main region's write then fails,
// the old bytes go back last group first, each group flushed, and the medium is as it was.
TEST(ChangeCommit, UndoesLastGroupFirstAndSaysTheMediumIsReadOnly) {
  images::ScratchFolder folder;
  const std::vector<uint8_t> exfat = images::ReadFile(images::MakeExfatVolume(folder, "exfat.img", 8 * 1024, 512));
  MemoryDisk disk(exfat);
  VolumeLocation location;
  ASSERT_FALSE(LocateVolume(disk, 0, location));
  disk.FailingWriteAt = location.Boot.SerialOffset;  // the main region's serial
  disk.FailingWriteFailure = DiskFailure{ErrorKind::ReadOnly, EROFS};
  const DiskResult failed = Change(disk, location);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Kind, ErrorKind::ReadOnly);
  EXPECT_EQ(failed->Text(), "read-only: cannot write the main boot region's boot sector: Read-only file system");
  const uint64_t serial = location.Boot.SerialOffset, checksums = 11 * 512, backup = 12 * 512;
  const std::vector<uint64_t> offsets = {
      backup + serial, backup + checksums, serial,                                // the change
      serial,          checksums,          backup + serial, backup + checksums};  // the undo
  ASSERT_EQ(disk.Writes.size(), offsets.size());
  for (size_t index = 0; index < offsets.size(); ++index) EXPECT_EQ(disk.Writes[index].Offset, offsets[index]) << index;
  EXPECT_EQ(std::vector<uint8_t>(disk.Writes[5].Bytes),
            std::vector<uint8_t>(exfat.begin() + backup + serial, exfat.begin() + backup + serial + 4));
  EXPECT_EQ(disk.Flushes, 1 + 1 + 1);  // after the backup group; then once for each group undone
  EXPECT_EQ(disk.Medium, exfat);
}

// A device that acknowledges its flushes and keeps nothing: the read-back asks the medium, not
// the cache the writes filled, and says the change did not take.
TEST(ChangeCommit, ReadsBackFromTheMediumNotTheCache) {
  images::ScratchFolder folder;
  const std::vector<uint8_t> fat32 = images::ReadFile(images::MakeVolume(folder, "fat32.img", 32, 0x5A5A5A5A, 40960));
  MemoryDisk disk(fat32);
  VolumeLocation location;
  ASSERT_FALSE(LocateVolume(disk, 0, location));
  disk.LosesFlushes = true;
  const DiskResult failed = Change(disk, location);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Kind, ErrorKind::InputOutput);
  EXPECT_EQ(failed->Text(), "not verified: the backup boot sector does not read back what was written");
  EXPECT_EQ(disk.Medium, fat32);
}

}  // namespace
