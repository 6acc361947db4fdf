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
    size_t FailingRead;
    ErrorKind Kind;
    std::string Text;
  };
  std::vector<uint8_t> exfatBackupChanged = exfat;
  exfatBackupChanged[12 * 512 + 72] ^= 1;  // the backup region's volume length
  std::vector<uint8_t> bothGptHeadersGone = gpt;
  bothGptHeadersGone[512] = 'X';
  bothGptHeadersGone[gpt.size() - 512] = 'X';
  const Case cases[] = {
      {"zeros", std::vector<uint8_t>(1 << 20), 0, 0, ErrorKind::NotThisFileSystem,
       "no FAT, exFAT or NTFS volume and no partition table"},
      {"sector 0 unreadable", fat32, 0, 1, ErrorKind::InputOutput, "cannot read sector 0: Input/output error"},
      {"a partition asked of a bare volume", fat32, 2, 0, ErrorKind::NotThisFileSystem,
       "holds no partition table, so it has no partition 2"},
      {"exFAT whose backup region differs", exfatBackupChanged, 0, 0, ErrorKind::Damaged,
       "not a valid exFAT volume: the backup boot region is not a copy of the main one"},
      {"exFAT whose backup region cannot be read", exfat, 0, 2, ErrorKind::InputOutput,
       "cannot read the backup boot sector: Input/output error"},
      {"an empty MBR slot", mbr, 3, 0, ErrorKind::NotThisFileSystem,
       "partition 3 is empty (MBR disk, partition 1 type 83h; partition 2 type 0Ch)"},
      {"a GPT with neither header", bothGptHeadersGone, 0, 0, ErrorKind::Damaged,
       "no usable GPT (primary: no header; backup: no header)"},
  };
  for (const Case& test : cases) {
    MemoryDisk disk(test.Bytes);
    disk.FailingRead = test.FailingRead;
    VolumeLocation location;
    const DiskResult failed = LocateVolume(disk, test.Partition, location);
    ASSERT_TRUE(failed) << test.Name;
    EXPECT_EQ(failed->Kind, test.Kind) << test.Name;
    EXPECT_EQ(failed->Text(), test.Text) << test.Name;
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
  disk.FailingWrite = 3;  // the main region's serial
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
