// SPDX-License-Identifier: MIT
// Which volume a partitioned disk's table leads to, on disks made by sfdisk and mkfs and then
// damaged the ways real ones are: the sector size comes from the disk and never from what a
// partition holds, and a GPT is believed only where the kernel's checks would believe it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "platform/linux/disk/disk.h"
#include "tests/host/test_images.h"

namespace {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// CRC-32 as GPT uses it (IEEE 802.3, reflected), to reseal a table after a deliberate change.
uint32_t Crc32(const uint8_t* bytes, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t index = 0; index < size; ++index) {
    crc ^= bytes[index];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

uint64_t Get(const std::vector<uint8_t>& bytes, size_t at, unsigned size) {
  uint64_t value = 0;
  for (unsigned index = size; index != 0; --index) value = value << 8 | bytes[at + index - 1];
  return value;
}

void Put(std::vector<uint8_t>& bytes, size_t at, unsigned size, uint64_t value) {
  for (unsigned index = 0; index < size; ++index) bytes[at + index] = static_cast<uint8_t>(value >> (8 * index));
}

// Where a GPT header keeps its fields, for patching them in the tests' disks.
constexpr size_t HeaderSize = 12, HeaderCrc = 16, MyLba = 24, FirstUsable = 40, LastUsable = 48, EntriesLba = 72,
                 EntryCount = 80, EntrySize = 84, EntriesCrc = 88;
constexpr size_t EntryFirstLba = 32, EntryLastLba = 40;

// Both CRCs of the header at this byte recomputed, as a tool that wrote the table would have.
void Reseal(std::vector<uint8_t>& disk, size_t header, unsigned sectorSize) {
  const size_t entries = Get(disk, header + EntriesLba, 8) * sectorSize;
  const size_t length = Get(disk, header + EntryCount, 4) * Get(disk, header + EntrySize, 4);
  Put(disk, header + EntriesCrc, 4, Crc32(disk.data() + entries, length));
  Put(disk, header + HeaderCrc, 4, 0);
  Put(disk, header + HeaderCrc, 4, Crc32(disk.data() + header, Get(disk, header + HeaderSize, 4)));
}

// The type GUID of the FAT partition in MakePartitionedDisk's GPT disks (basic data).
constexpr char BasicData[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

struct Located {
  bool Found;
  uint64_t Offset;
  std::string Reason;
};

Located Locate(const std::string& path, unsigned partition) {
  const int descriptor = open(path.c_str(), O_RDONLY);
  if (descriptor < 0) return {false, 0, "cannot open " + path};
  VolumeLocation location;
  DescriptorDisk disk(descriptor);
  DiskResult failed = disk.Examine();
  if (!failed) failed = LocateVolume(disk, partition, location);
  close(descriptor);
  return failed ? Located{false, 0, failed->Text()} : Located{true, location.Offset, ""};
}

// The disk of every GPT case: sfdisk's table, partition 1 (1 MiB at 1 MiB) holding nothing, and
// FAT32 in partition 2 at sector 8192; the backup header in the disk's last sector.
class GptValidation : public testing::Test {
 protected:
  void SetUp() override {
    Disk = images::MakePartitionedDisk(Folder, "gpt.img", "gpt", 32, 0x0BADF00D);
    Intact = images::ReadFile(Disk);
    Backup = Intact.size() - 512;
  }
  images::ScratchFolder Folder;
  std::string Disk;
  std::vector<uint8_t> Intact;
  size_t Backup;
  static constexpr size_t Primary = 512;
  // Partition 2's entry in the primary and in the backup array.
  size_t EntryOf(size_t header) const { return Get(Intact, header + EntriesLba, 8) * 512 + 128; }
};

TEST_F(GptValidation, TheBackupStandsInForADamagedPrimaryAndNothingForBoth) {
  const uint64_t volume = images::PartitionOffset;
  const uint64_t lastLba = Intact.size() / 512 - 1;
  struct Case {
    const char* Name;
    std::function<void(std::vector<uint8_t>&)> Damage;
    bool Found;  // at the volume's true offset; else refused with the reason
    std::string Reason;
  };
  const std::string partitions =
      "GPT disk, partition 1 type 0FC63DAF-8483-4772-8E79-3D69D8477DE4; partition 2 type " + std::string(BasicData);
  const size_t primaryEntry = EntryOf(Primary), backupEntry = EntryOf(Backup);
  const Case cases[] = {
      {"intact", [](std::vector<uint8_t>&) {}, true, ""},
      {"primary header CRC wrong", [](std::vector<uint8_t>& disk) { disk[Primary + 56] ^= 1; }, true, ""},
      {"primary signature gone", [](std::vector<uint8_t>& disk) { disk[Primary] = 'X'; }, true, ""},
      {"primary MyLBA not 1",
       [](std::vector<uint8_t>& disk) {
         Put(disk, Primary + MyLba, 8, 2);
         Reseal(disk, Primary, 512);
       },
       true, ""},
      {"primary header size past its sector",
       [](std::vector<uint8_t>& disk) {
         Put(disk, Primary + HeaderSize, 4, 513);
         Reseal(disk, Primary, 512);
       },
       true, ""},
      {"primary usable range past the disk",
       [lastLba](std::vector<uint8_t>& disk) {
         Put(disk, Primary + LastUsable, 8, lastLba + 1);
         Reseal(disk, Primary, 512);
       },
       true, ""},
      {"primary usable range backwards",
       [](std::vector<uint8_t>& disk) {
         Put(disk, Primary + FirstUsable, 8, Get(disk, Primary + LastUsable, 8) + 1);
         Reseal(disk, Primary, 512);
       },
       true, ""},
      // Partition 2 moved onto the volume's backup boot sector, in the primary array only.
      {"primary entry array CRC wrong",
       [=](std::vector<uint8_t>& disk) { Put(disk, primaryEntry + EntryFirstLba, 8, 8198); }, true, ""},
      {"backup damaged, primary sound",
       [=](std::vector<uint8_t>& disk) { Put(disk, backupEntry + EntryFirstLba, 8, 8198); }, true, ""},
      {"both entry arrays fail their CRC",
       [=](std::vector<uint8_t>& disk) {
         Put(disk, primaryEntry + EntryFirstLba, 8, 8198);
         Put(disk, backupEntry + EntryFirstLba, 8, 8198);
       },
       false, "no usable GPT (primary: entry array CRC wrong; backup: entry array CRC wrong)"},
      {"both headers fail their CRC",
       [](std::vector<uint8_t>& disk) {
         disk[Primary + 56] ^= 1;
         disk[disk.size() - 512 + 56] ^= 1;
       },
       false, "no usable GPT (primary: header CRC wrong; backup: header CRC wrong)"},
      {"primary damaged, backup's MyLBA not the last sector",
       [lastLba](std::vector<uint8_t>& disk) {
         disk[Primary + 56] ^= 1;
         Put(disk, disk.size() - 512 + MyLba, 8, lastLba - 1);
         Reseal(disk, disk.size() - 512, 512);
       },
       false, "no usable GPT (primary: header CRC wrong; backup: header not in its own sector)"},
      // Sound tables whose partition 2 lies where no partition may.
      {"partition past the usable range",
       [=](std::vector<uint8_t>& disk) {
         for (const size_t header : {Primary, disk.size() - 512}) {
           const size_t entry = header == Primary ? primaryEntry : backupEntry;
           Put(disk, entry + EntryLastLba, 8, Get(disk, header + LastUsable, 8) + 1);
           Reseal(disk, header, 512);
         }
       },
       false, "no FAT, exFAT or NTFS volume (" + partitions + ": it lies outside the GPT's usable sectors)"},
      {"partition ending before it starts",
       [=](std::vector<uint8_t>& disk) {
         for (const size_t header : {Primary, disk.size() - 512}) {
           Put(disk, (header == Primary ? primaryEntry : backupEntry) + EntryLastLba, 8, 8191);
           Reseal(disk, header, 512);
         }
       },
       false, "no FAT, exFAT or NTFS volume (" + partitions + ": it ends before it starts)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    std::vector<uint8_t> bytes = Intact;
    test.Damage(bytes);
    images::WriteFile(Disk, bytes);
    const Located located = Locate(Disk, 0);
    EXPECT_EQ(located.Found, test.Found) << located.Reason;
    if (test.Found) {
      EXPECT_EQ(located.Offset, volume);
    } else {
      EXPECT_EQ(located.Reason, test.Reason);
    }
  }
}

// A named partition that the table puts outside the usable range is refused with that reason.
TEST_F(GptValidation, ANamedPartitionOutsideTheUsableRangeIsRefused) {
  std::vector<uint8_t> bytes = Intact;
  for (const size_t header : {Primary, Backup}) {
    Put(bytes, EntryOf(header) + EntryFirstLba, 8, 33);  // over the primary entry array
    Reseal(bytes, header, 512);
  }
  images::WriteFile(Disk, bytes);
  const Located located = Locate(Disk, 2);
  EXPECT_FALSE(located.Found);
  EXPECT_EQ(located.Reason,
            "partition 2: it lies outside the GPT's usable sectors (GPT disk, partition 1 type "
            "0FC63DAF-8483-4772-8E79-3D69D8477DE4; partition 2 type " +
                std::string(BasicData) + ")");
}

// 100 MiB with 512-byte sectors: ext2 in partition 1 at sector 2048, FAT32 in partition 2 at
// 83968, and a floppy image's bytes at 8 MiB, inside the ext2, where partition 1 would start if
// its sectors were 4096 bytes.
std::string MakeExt2AndFat32Disk(const images::ScratchFolder& folder) {
  const std::string path = folder.Path("disk.img");
  const std::string floppy = images::MakeVolume(folder, "floppy.img", 12, 0xF10BB1E5, 1440);
  const images::CommandResult made =
      images::Run("truncate -s 100M " + Quoted(path) +
                  " && printf 'label: dos\\nstart=2048, size=81920, type=83\\nstart=83968, type=c\\n'" +
                  " | sfdisk -q " + Quoted(path) + " && mkfs.ext2 -q -E offset=1048576 " + Quoted(path) + " 40M" +
                  " && mkfs.fat -F 32 -i 600DF00D --offset 83968 " + Quoted(path) + " 60416 >/dev/null" +
                  " && dd if=" + Quoted(floppy) + " of=" + Quoted(path) + " bs=1M seek=8 conv=notrunc status=none");
  EXPECT_EQ(made.ExitCode, 0) << made.Output;
  return path;
}

TEST(MbrSectorSize, AnImageCountsFiveHundredTwelveByteSectors) {
  images::ScratchFolder folder;
  const std::string disk = MakeExt2AndFat32Disk(folder);
  const Located first = Locate(disk, 0);
  ASSERT_TRUE(first.Found) << first.Reason;
  EXPECT_EQ(first.Offset, 83968u * 512) << "the FAT32 partition, not the floppy image inside the ext2";
  const Located ext2 = Locate(disk, 1);
  EXPECT_FALSE(ext2.Found) << "found a volume at " << ext2.Offset;
  EXPECT_EQ(ext2.Reason,
            "no FAT, exFAT or NTFS volume in partition 1 (MBR disk, partition 1 type 83h; partition 2 type 0Ch)");
  EXPECT_EQ(Locate(disk, 2).Offset, 83968u * 512);
}

TEST(MbrSectorSize, AVolumeLongerThanItsPartitionIsNotServed) {
  images::ScratchFolder folder;
  const std::string disk = images::MakePartitionedDisk(folder, "mbr.img", "mbr", 16, 0x0BADF00D);
  std::vector<uint8_t> bytes = images::ReadFile(disk);
  const size_t count = 446 + 16 + 12;
  Put(bytes, count, 4, Get(bytes, count, 4) / 2);
  images::WriteFile(disk, bytes);
  const Located located = Locate(disk, 2);
  EXPECT_FALSE(located.Found) << "found a volume at " << located.Offset;
  EXPECT_EQ(
      located.Reason,
      "partition 2: its volume is longer than the partition (MBR disk, partition 1 type 83h; partition 2 type 0Ch)");
}

// An MBR whose one entry runs past the end of the disk (the image cut short after the table was
// written): that entry is unusable on its own, named where it is asked for or where nothing else
// is left; the others are served as the kernel and sfdisk list them.
TEST(MbrEntries, OnePastTheEndOfTheDiskHidesNoOther) {
  images::ScratchFolder folder;
  // FAT32 of 64 MiB at 1 MiB, and a slot of 20,000 sectors at 65 MiB; the disk then cut to 70 MiB.
  const auto disk = [&](const std::string& name, const std::string& layout, uint64_t fatAt, uint64_t megabytes) {
    const std::string path = folder.Path(name);
    const images::CommandResult made =
        images::Run("truncate -s 80M " + Quoted(path) + " && printf '" + layout + "' | sfdisk -q " + Quoted(path) +
                    " && mkfs.fat -F 32 -i 600DF00D --offset " + std::to_string(fatAt) + " " + Quoted(path) +
                    " 65536 >/dev/null && truncate -s " + std::to_string(megabytes) + "M " + Quoted(path));
    EXPECT_EQ(made.ExitCode, 0) << made.Output;
    return path;
  };
  const std::string goodFirst =
      disk("good-first.img", "label: dos\\nstart=2048, size=131072, type=c\\nstart=133120, size=20000, type=83\\n",
           2048, 70);
  const std::string badFirst = disk(
      "bad-first.img", "label: dos\\nstart=133120, size=20000, type=83\\nstart=2048, size=131072, type=c\\n", 2048, 70);
  const std::string allBad = disk("all-bad.img", "label: dos\\nstart=2048, size=131072, type=c\\n", 2048, 40);
  struct Case {
    const char* Name;
    const std::string& Disk;
    unsigned Partition;
    bool Found;  // at 1 MiB; else refused with the reason
    const char* Reason;
  };
  for (const Case& test : {
           Case{"the good one asked for", goodFirst, 1, true, ""},
           Case{"the first that holds a volume", goodFirst, 0, true, ""},
           Case{"the bad one asked for", goodFirst, 2, false,
                "partition 2: it lies past the end of the disk (MBR disk, partition 1 type 0Ch; partition 2 type 83h)"},
           Case{"the good one after the bad one", badFirst, 0, true, ""},
           Case{"the good one named after the bad one", badFirst, 2, true, ""},
           Case{"none usable", allBad, 0, false,
                "no FAT, exFAT or NTFS volume (MBR disk, partition 1 type 0Ch: it lies past the end of the disk)"},
       }) {
    SCOPED_TRACE(test.Name);
    const Located located = Locate(test.Disk, test.Partition);
    EXPECT_EQ(located.Found, test.Found) << located.Reason;
    if (test.Found) {
      EXPECT_EQ(located.Offset, 1024u * 1024);
    } else {
      EXPECT_EQ(located.Reason, test.Reason);
    }
  }
}

// Tables written through a loop device of 4096-byte sectors, as on a 4Kn disk; the volumes
// copied in afterwards. Partition 2 starts at its sector 1024, 4 MiB.
class FourKibibyteSectors : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "a table with 4096-byte sectors is written through a loop device, which needs root";
  }
  std::string Disk(const std::string& table, unsigned volumeSectorSize) {
    const std::string path = Folder.Path(table + std::to_string(volumeSectorSize) + ".img");
    const std::string volume =
        images::MakeVolume(Folder, "v" + std::to_string(++Volumes) + ".img", 16, 0x4096F00D, 32768,
                           "-S " + std::to_string(volumeSectorSize) + (volumeSectorSize == 512 ? " -s 4" : " -s 1"));
    images::Run("truncate -s 64M " + Quoted(path));
    {
      images::LoopDevice device(path, "-b 4096");
      if (device.Path.empty()) return "";
      const std::string layout = "label: " + table + "\\nstart=256, size=256\\nstart=1024, size=8192" +
                                 (table == "gpt" ? ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : ", type=6") + "\\n";
      const images::CommandResult made = images::Run("printf '" + layout + "' | sfdisk -q " + device.Path);
      EXPECT_EQ(made.ExitCode, 0) << made.Output;
    }
    images::Run("dd if=" + Quoted(volume) + " of=" + Quoted(path) + " bs=1M seek=4 conv=notrunc status=none");
    return path;
  }
  images::ScratchFolder Folder;
  int Volumes = 0;
};

TEST_F(FourKibibyteSectors, TheDeviceOrTheGptHeaderSaysTheSectorSize) {
  struct Case {
    const char* Table;
    unsigned VolumeSectorSize;
    bool OnImage, OnDevice;  // found at 4 MiB on the image file, and on a loop device of 4096
  };
  for (const Case& test : {
           Case{"gpt", 4096, true, true},
           // An image's MBR counts 512-byte sectors: partition 2 then starts at 512 KiB.
           Case{"dos", 4096, false, true},
           // A volume of 512-byte sectors on a disk of 4096: the kernel would not mount it.
           Case{"gpt", 512, false, false},
           Case{"dos", 512, false, false},
       }) {
    SCOPED_TRACE(std::string(test.Table) + " " + std::to_string(test.VolumeSectorSize));
    const std::string path = Disk(test.Table, test.VolumeSectorSize);
    if (path.empty()) GTEST_SKIP() << "this kernel gives no loop device";
    const Located onImage = Locate(path, 0);
    EXPECT_EQ(onImage.Found, test.OnImage) << onImage.Reason << " at " << onImage.Offset;
    if (test.OnImage) {
      EXPECT_EQ(onImage.Offset, images::PartitionOffset);
    }
    images::LoopDevice device(path, "-b 4096");
    ASSERT_FALSE(device.Path.empty());
    const Located onDevice = Locate(device.Path, 0);
    EXPECT_EQ(onDevice.Found, test.OnDevice) << onDevice.Reason << " at " << onDevice.Offset;
    if (test.OnDevice) {
      EXPECT_EQ(onDevice.Offset, images::PartitionOffset);
    }
  }
}

TEST_F(FourKibibyteSectors, ADamagedPrimaryGptIsReadFromTheBackupInTheLastSector) {
  const std::string path = Disk("gpt", 4096);
  if (path.empty()) GTEST_SKIP() << "this kernel gives no loop device";
  std::vector<uint8_t> bytes = images::ReadFile(path);
  bytes[4096 + 56] ^= 1;  // the primary header's CRC no longer verifies
  images::WriteFile(path, bytes);
  const Located located = Locate(path, 0);
  ASSERT_TRUE(located.Found) << located.Reason;
  EXPECT_EQ(located.Offset, images::PartitionOffset);
  bytes[bytes.size() - 4096 + 56] ^= 1;
  images::WriteFile(path, bytes);
  const Located neither = Locate(path, 0);
  EXPECT_FALSE(neither.Found);
  EXPECT_EQ(neither.Reason, "no usable GPT (primary: header CRC wrong; backup: header CRC wrong)");
}

}  // namespace
