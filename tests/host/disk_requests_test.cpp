// SPDX-License-Identifier: MIT
// The media-ID services of the Linux back end on real mkfs.fat images.
#include <gtest/gtest.h>
#include <string.h>

#include "platform/linux/disk/disk.h"
#include "tests/host/test_images.h"
#include "volumeserial/volumeserial.h"

namespace {

// Each test makes an image in a scratch folder, maps it to a drive letter and fetches its media-ID
// record by drive number, where 1 is A: and 0 the default drive. To change a serial, the test
// edits the record it fetched and hands it back whole, so a get comes before a successful set. The
// drive map outlives a single test and is therefore cleared around each one. Serial bytes are kept
// low byte first, so they are put together from index 3 down: 78 56 34 12 gives 12345678h.
uint32_t SerialOf(const MediaIdRecord& record) {
  uint32_t serial = 0;
  for (unsigned index = 4; index != 0; --index) serial = serial << 8 | record.SerialNumber[index - 1];
  return serial;
}

class DiskRequests : public testing::Test {
 protected:
  void SetUp() override { UnmapAllDrives(); }
  // This runs before the Folder member is destroyed, so no drive is still mapped when the folder
  // object goes.
  void TearDown() override { UnmapAllDrives(); }
  images::ScratchFolder Folder;
};

TEST_F(DiskRequests, RecordCarriesSerialLabelAndType) {
  struct Case {
    int FatBits;
    unsigned Kibibytes;
    const char* Type;
  };
  for (const Case& test : {Case{12, 1440, "FAT12   "}, Case{16, 16384, "FAT16   "}, Case{32, 40960, "FAT32   "}}) {
    const std::string path = images::MakeVolume(Folder, "v" + std::to_string(test.FatBits), test.FatBits,
                                                0xCAFE0000 + test.FatBits, test.Kibibytes, "-n MYLABEL");
    MapDrive('E', path, 0);
    MediaIdRecord record;
    // The filler shows up any field the get leaves unset; without it, InfoLevel could be 0 by
    // chance.
    memset(&record, 0xAA, sizeof record);
    ASSERT_TRUE(GetMediaId(5, record)) << test.FatBits;
    EXPECT_EQ(record.InfoLevel, 0);
    EXPECT_EQ(SerialOf(record), 0xCAFE0000u + test.FatBits);
    // The text fields are padded with blanks and read by length, not up to a terminator: MYLABEL
    // is 7 characters, plus 4 blanks to make 11.
    EXPECT_EQ(std::string(record.VolumeLabel, 11), "MYLABEL    ");
    EXPECT_EQ(std::string(record.FileSystemType, 8), test.Type);
  }
}

TEST_F(DiskRequests, DriveZeroIsTheDefaultAndUnmappedLettersFail) {
  const std::string a = images::MakeVolume(Folder, "a.img", 12, 0x11111111, 1440);
  const std::string b = images::MakeVolume(Folder, "b.img", 12, 0x22222222, 1440);
  MapDrive('A', a, 0);
  MapDrive('B', b, 0);
  MediaIdRecord record;
  ASSERT_TRUE(GetMediaId(0, record));
  EXPECT_EQ(SerialOf(record), 0x11111111u) << "the first drive mounted is the default";
  ASSERT_TRUE(SetDefaultDrive('B'));
  ASSERT_TRUE(GetMediaId(0, record));
  EXPECT_EQ(SerialOf(record), 0x22222222u);
  // Drive 3 is C:, which is not mapped here, and 27 is one past Z:.
  EXPECT_FALSE(GetMediaId(3, record));
  EXPECT_FALSE(GetMediaId(27, record));
  EXPECT_FALSE(SetDiskSerial(3, record));
  EXPECT_FALSE(SetDefaultDrive('Q'));
}

TEST_F(DiskRequests, PartitionsAreFoundAndChosen) {
  for (const std::string table : {"mbr", "gpt"}) {
    const std::string disk = images::MakePartitionedDisk(Folder, table + ".img", table, 16, 0x0BADF00D);
    struct Case {
      unsigned Partition;
      bool Found;
    };
    // Number 0 leaves the choice of partition open and must lead to the same volume as 2. For the
    // other numbers the failure is looked for at the get; what MapDrive answers is not checked.
    for (const Case& test : {Case{0, true}, Case{1, false}, Case{2, true}, Case{3, false}, Case{200, false}}) {
      UnmapAllDrives();
      MapDrive('C', disk, test.Partition);
      MediaIdRecord record;
      EXPECT_EQ(GetMediaId(3, record), test.Found) << table << " partition " << test.Partition;
      // After a failed get the record may hold nothing, as it was never initialized, so it is read
      // only where a volume was expected.
      if (test.Found) {
        EXPECT_EQ(SerialOf(record), 0x0BADF00Du);
      }
    }
  }
}

TEST_F(DiskRequests, SignatureTwentyEightHasASerialButNoLabel) {
  const std::string path = images::MakeVolume(Folder, "old.img", 12, 0x12345678, 1440);
  std::vector<uint8_t> bytes = images::ReadFile(path);
  // Offset 26h is the extended boot signature: 29h says that serial, label and type follow, 28h
  // that only the serial does. The edited bytes also serve as the "before" image in the comparison
  // below.
  bytes[0x26] = 0x28;
  images::WriteFile(path, bytes);
  MapDrive('A', path, 0);
  MediaIdRecord record;
  ASSERT_TRUE(GetMediaId(1, record));
  EXPECT_EQ(SerialOf(record), 0x12345678u);
  EXPECT_EQ(std::string(record.VolumeLabel, 11), "NO NAME    ");
  EXPECT_EQ(std::string(record.FileSystemType, 8), "FAT12   ");
  // The set request writes the serial only: bytes that are not fields under 28h stay.
  memcpy(record.SerialNumber, "\x01\x02\x03\x04", 4);
  ASSERT_TRUE(SetDiskSerial(1, record));
  const std::vector<size_t> changed = images::Differences(bytes, images::ReadFile(path));
  EXPECT_EQ(changed, (std::vector<size_t>{0x27, 0x28, 0x29, 0x2A}));
}

TEST_F(DiskRequests, SetWritesOnlyTheSerialBytes) {
  struct Case {
    int FatBits;
    unsigned Kibibytes;
    std::string Options;
    std::vector<size_t> Changed;
  };
  // The old serial is A5 in all four bytes and the new one 78 56 34 12, so every byte written
  // shows as a difference. The backup's offset grows with the sector size: 6 * 512 + 43h is 3139,
  // 6 * 4096 + 43h is 24643.
  for (const Case& test : {
           Case{12, 1440, "", {0x27, 0x28, 0x29, 0x2A}},
           Case{16, 16384, "", {0x27, 0x28, 0x29, 0x2A}},
           // FAT32: the boot sector and its backup in sector 6.
           Case{
               32, 40960, "", {0x43, 0x44, 0x45, 0x46, 6 * 512 + 0x43, 6 * 512 + 0x44, 6 * 512 + 0x45, 6 * 512 + 0x46}},
           Case{32,
                40960,
                "-S 4096",
                {0x43, 0x44, 0x45, 0x46, 6 * 4096 + 0x43, 6 * 4096 + 0x44, 6 * 4096 + 0x45, 6 * 4096 + 0x46}},
           // A FAT32 volume without a backup boot sector has only the one to change.
           Case{32, 40960, "-b 0", {0x43, 0x44, 0x45, 0x46}},
       }) {
    UnmapAllDrives();
    const std::string path =
        images::MakeVolume(Folder, "w.img", test.FatBits, 0xA5A5A5A5, test.Kibibytes, test.Options);
    const std::vector<uint8_t> before = images::ReadFile(path);
    // The volume without a backup may not pass fsck even when fresh, so the exit code is compared
    // with the one from before the change, and 0 is demanded of the other volumes only.
    const int fsckBefore = images::CheckByFsck(path).ExitCode;
    MapDrive('D', path, 0);
    MediaIdRecord record;
    ASSERT_TRUE(GetMediaId(4, record));
    memcpy(record.SerialNumber, "\x78\x56\x34\x12", 4);
    memset(record.VolumeLabel, 'X', 11);  // not the volume's label: the set must refuse
    EXPECT_FALSE(SetDiskSerial(4, record));
    // A fresh get brings back the true label that the refused attempt overwrote in the record.
    ASSERT_TRUE(GetMediaId(4, record));
    memcpy(record.SerialNumber, "\x78\x56\x34\x12", 4);
    ASSERT_TRUE(SetDiskSerial(4, record)) << test.FatBits << test.Options;
    EXPECT_EQ(images::Differences(before, images::ReadFile(path)), test.Changed) << test.FatBits << test.Options;
    EXPECT_EQ(images::SerialByMinfo(path), "12345678");
    const images::CommandResult fsck = images::CheckByFsck(path);
    EXPECT_EQ(fsck.ExitCode, fsckBefore) << fsck.Output;
    if (test.Options != "-b 0") {
      EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
    }
    // Every case uses the name w.img, so the file is removed before the next volume is made.
    images::Run("rm -f " + path);
  }
}

TEST_F(DiskRequests, SetOnAPartitionWritesInsideIt) {
  const std::string disk = images::MakePartitionedDisk(Folder, "gpt.img", "gpt", 32, 0x11223344);
  const std::vector<uint8_t> before = images::ReadFile(disk);
  MapDrive('C', disk, 0);
  MediaIdRecord record;
  ASSERT_TRUE(GetMediaId(3, record));
  memcpy(record.SerialNumber, "\xEF\xBE\xAD\xDE", 4);
  ASSERT_TRUE(SetDiskSerial(3, record));
  const std::vector<size_t> changed = images::Differences(before, images::ReadFile(disk));
  // Four bytes in the boot sector and four in its backup: a count of eight leaves no room for a
  // change to the partition table. It also guards the indexing below, where 0 is the first byte of
  // the main copy and 4 that of the backup.
  ASSERT_EQ(changed.size(), 8u);
  EXPECT_EQ(changed[0], images::PartitionOffset + 0x43);
  EXPECT_EQ(changed[4], images::PartitionOffset + 6 * 512 + 0x43);
  EXPECT_EQ(images::SerialByBlkid(disk, images::PartitionOffset), "DEAD-BEEF");
}

}  // namespace
