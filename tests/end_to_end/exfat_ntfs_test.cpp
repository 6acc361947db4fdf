// SPDX-License-Identifier: MIT
// The built program on exFAT and NTFS volumes made by mkfs.exfat and mkntfs, bare and inside MBR
// and GPT disks: the same conversation as on FAT, only the serial (and exFAT's checksum
// sectors) written, and exfatprogs, ntfs-3g and blkid agreeing afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

namespace {

const char Changed[] = "Your drives serial has been succesfully changed.";
const char NotChanged[] = "Your drives serial could not be changed.";

// The serial as the record carries it: the four bytes at the offset, highest first.
std::string SerialAt(const std::vector<uint8_t>& image, size_t offset) {
  char text[9];
  snprintf(text, sizeof text, "%02X%02X%02X%02X", image[offset + 3], image[offset + 2], image[offset + 1],
           image[offset]);
  return text;
}

struct VolumeCase {
  const char* Name;
  bool Exfat;  // else NTFS
  unsigned SectorSize;
  const char* Table;  // "", "mbr" or "gpt"
};

void PrintTo(const VolumeCase& test, std::ostream* out) { *out << test.Name; }

class OtherFileSystems : public testing::TestWithParam<VolumeCase> {};

TEST_P(OtherFileSystems, ChangeWritesOnlyTheSerialInEveryCopy) {
  const VolumeCase& test = GetParam();
  images::ScratchFolder folder;
  const bool partitioned = *test.Table != 0;
  const uint64_t offset = partitioned ? images::PartitionOffset : 0;
  constexpr unsigned Kibibytes = 32 * 1024;
  std::string path = test.Exfat ? images::MakeExfatVolume(folder, "v.img", Kibibytes, test.SectorSize)
                                : images::MakeNtfsVolume(folder, "v.img", Kibibytes, offset / 512);
  if (path.empty())
    GTEST_SKIP() << "exFAT with 4096-byte sectors is made through a writable loop device, which needs root";
  if (partitioned) path = images::PutInDisk(folder, "disk.img", test.Table, path, "7");
  const std::vector<uint8_t> before = images::ReadFile(path);
  const size_t serialAt = offset + (test.Exfat ? 100 : 72);
  const std::string blkidBefore = images::SerialByBlkid(path, offset);

  const ChangeOutcome run = RunChange({"--drive", "C=" + path});
  ASSERT_EQ(run.ExitCode, 0) << run.Screen[12] << "\n" << run.Screen[13];
  EXPECT_EQ(run.Screen[6], "Your C:\\ Drive's Serial is:- " + SerialAt(before, serialAt));
  EXPECT_EQ(run.Screen[12], Changed);

  // Where a change may write: the serial in the boot sector and its copy, and exFAT's two
  // checksum sectors; the serial bytes themselves must all have changed (5A.. to 12AB34CD
  // differ in every byte only by chance, so only the value is checked there).
  const size_t sector = test.SectorSize;
  const size_t copyAt = test.Exfat ? offset + 12 * sector + 100 : offset + Kibibytes * size_t{1024} - sector + 72;
  std::set<size_t> allowed;
  for (size_t at = 0; at < 4; ++at) allowed.insert({serialAt + at, copyAt + at});
  if (test.Exfat)
    for (const size_t checksumSector : {11, 23})
      for (size_t at = 0; at < sector; ++at) allowed.insert(offset + checksumSector * sector + at);
  const std::vector<uint8_t> after = images::ReadFile(path);
  for (const size_t at : images::Differences(before, after))
    EXPECT_TRUE(allowed.count(at)) << "byte " << at << " changed";
  EXPECT_EQ(SerialAt(after, serialAt), "12AB34CD");
  EXPECT_EQ(SerialAt(after, copyAt), "12AB34CD");

  if (test.Exfat) {
    EXPECT_EQ(images::SerialByBlkid(path, offset), "12AB-34CD");
    const images::CommandResult label = images::CheckWith("exfatlabel -i", path, offset);
    EXPECT_NE(label.Output.find("0x12ab34cd"), std::string::npos) << label.Output;
    const images::CommandResult fsck = images::CheckWith("fsck.exfat -n", path, offset);
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
  } else {
    // The high half of NTFS's 64-bit serial is kept.
    EXPECT_EQ(images::SerialByBlkid(path, offset), blkidBefore.substr(0, 8) + "12AB34CD");
    const images::CommandResult fix = images::CheckWith("ntfsfix -n", path, offset, Kibibytes * uint64_t{1024});
    EXPECT_EQ(fix.ExitCode, 0) << fix.Output;
    EXPECT_NE(fix.Output.find("alternate boot sector... OK"), std::string::npos) << fix.Output;
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, OtherFileSystems,
                         testing::Values(VolumeCase{"Exfat", true, 512, ""}, VolumeCase{"Exfat4096", true, 4096, ""},
                                         VolumeCase{"MbrDiskExfat", true, 512, "mbr"},
                                         VolumeCase{"GptDiskExfat4096", true, 4096, "gpt"},
                                         VolumeCase{"Ntfs", false, 512, ""},
                                         VolumeCase{"MbrDiskNtfs", false, 512, "mbr"},
                                         VolumeCase{"GptDiskNtfs", false, 512, "gpt"}),
                         [](const testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.Name); });

// Damaged or impossible volumes: refused at start when the boot sector cannot be this file
// system, refused at the change when a copy is damaged; never written.
TEST(DamagedVolume, IsRefusedAndNeverWritten) {
  images::ScratchFolder folder;
  const std::string exfat = images::MakeExfatVolume(folder, "exfat.img", 8 * 1024, 512);
  const std::string ntfs = images::MakeNtfsVolume(folder, "ntfs.img", 8 * 1024, 0);
  const std::vector<uint8_t> exfatBytes = images::ReadFile(exfat), ntfsBytes = images::ReadFile(ntfs);
  struct DamageCase {
    const char* Name;
    bool Exfat;
    size_t At;  // the byte damaged, or the image's new length when Truncate
    int Value;
    bool Truncate;
    int ExitCode;  // 2 refused at start, 1 refused at the change
    const char* Reason;
  };
  const size_t ntfsEnd = ntfsBytes.size();
  for (const DamageCase& test : {
           DamageCase{"exFAT sector shift 13", true, 108, 13, false, 2, "no FAT, exFAT or NTFS volume"},
           DamageCase{"exFAT cluster shift too large", true, 109, 20, false, 2, "no FAT, exFAT or NTFS volume"},
           DamageCase{"exFAT longer than the image", true, 4 * 1024 * 1024, 0, true, 2, "longer than the disk"},
           DamageCase{"exFAT backup not a copy", true, 12 * 512 + 80, 0x7F, false, 2, "not a copy of the main one"},
           DamageCase{"exFAT main checksum wrong", true, 3 * 512, 0x55, false, 1, "checksum of the main boot region"},
           DamageCase{"exFAT backup checksum wrong", true, 23 * 512, 0x55, false, 1,
                      "checksum of the backup boot region"},
           DamageCase{"NTFS total sectors 0", false, 40, -1, false, 2, "no FAT, exFAT or NTFS volume"},
           DamageCase{"NTFS backup cut off", false, ntfsEnd - 512, 0, true, 2, "longer than the disk"},
           DamageCase{"NTFS backup not a copy", false, ntfsEnd - 512 + 0x30, 0x7F, false, 1, "not a copy"},
       }) {
    SCOPED_TRACE(test.Name);
    const std::string path = folder.Path("damaged.img");
    std::vector<uint8_t> bytes = test.Exfat ? exfatBytes : ntfsBytes;
    if (test.Truncate) {
      bytes.resize(test.At);
    } else if (test.Value < 0) {
      for (size_t at = test.At; at < test.At + 8; ++at) bytes[at] = 0;
    } else {
      bytes[test.At] = static_cast<uint8_t>(test.Value);
    }
    images::WriteFile(path, bytes);
    if (test.ExitCode == 2) {
      const images::CommandResult run = images::Run("timeout 5 " VOLSER_BINARY " --drive C=" + path + " </dev/null");
      EXPECT_EQ(run.ExitCode, 2) << run.Output;
      EXPECT_NE(run.Output.find(test.Reason), std::string::npos) << run.Output;
    } else {
      const ChangeOutcome run = RunChange({"--drive", "C=" + path});
      EXPECT_EQ(run.ExitCode, 1);
      EXPECT_EQ(run.Screen[12], NotChanged);
      EXPECT_NE(run.Screen[13].find(test.Reason), std::string::npos) << run.Screen[13];
    }
    EXPECT_EQ(images::ReadFile(path), bytes) << "a damaged volume was written";
  }
}

}  // namespace
