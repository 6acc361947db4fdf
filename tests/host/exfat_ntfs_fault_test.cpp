// SPDX-License-Identifier: MIT
// exFAT and NTFS under the faults of the FAT cases: each write and each flush of a change failing,
// then the old bytes put back, so that the volume passes its file system's own check unchanged.
// With the device gone from a write on, nothing can be put back: the copy written first must
// still let the file system's own repair bring back a whole volume, reading as the old serial
// or the new.
#include "tests/host/faulty_system_calls.h"
#include "volumeserial/volumeserial.h"

namespace {

TEST_F(FaultInjection, ExfatAndNtfsStayWholeWhateverWriteFails) {
  struct SystemCase {
    const char* Name;
    bool Exfat;
    int Writes, Flushes;  // in a change
    const char* CheckTool;
    const char* RepairTool;
  };
  for (const SystemCase& system : {SystemCase{"exFAT", true, 4, 2, "fsck.exfat -n", "fsck.exfat -y"},
                                   SystemCase{"NTFS", false, 2, 1, "ntfsfix -n", "ntfsfix"}}) {
    const std::string original = system.Exfat ? images::MakeExfatVolume(Folder, "original.img", 8 * 1024, 512)
                                              : images::MakeNtfsVolume(Folder, "original.img", 8 * 1024, 0);
    const std::string oldSerial = images::SerialByBlkid(original);
    std::vector<std::pair<std::string, std::vector<Fault>>> cases;
    for (int write = 1; write <= system.Writes; ++write) {
      cases.push_back({"write " + std::to_string(write) + " fails", {{Setting, WriteAt, write, Fail}}});
      cases.push_back({"write " + std::to_string(write) + " dropped", {{Setting, WriteAt, write, Dropped}}});
      cases.push_back({"device gone at write " + std::to_string(write), {{Setting, WriteAt, write, FailForGood}}});
    }
    for (int flush = 1; flush <= system.Flushes; ++flush)
      cases.push_back({"flush " + std::to_string(flush) + " fails", {{Setting, Flush, flush, Fail}}});
    for (const auto& [name, faults] : cases) {
      SCOPED_TRACE(std::string(system.Name) + ": " + name);
      const std::string path = Folder.Path("c" + std::to_string(++Images) + ".img");
      images::WriteFile(path, images::ReadFile(original));
      ASSERT_EQ(MapDrive('C', path, 0), "");
      Current = Plan{};
      Current.Faults = faults;
      const bool gone = faults[0].How == FailForGood;
      EXPECT_FALSE(WriteVolumeSerial(3, 0x12AB34CD));
      EXPECT_NE(LastDiskFailure(), "");
      if (gone) images::CheckWith(system.RepairTool, path);
      const images::CommandResult check = images::CheckWith(system.CheckTool, path);
      EXPECT_EQ(check.ExitCode, 0) << check.Output;
      const std::string serial = images::SerialByBlkid(path);
      if (gone) {
        const std::string newSerial = system.Exfat ? "12AB-34CD" : oldSerial.substr(0, 8) + "12AB34CD";
        EXPECT_TRUE(serial == oldSerial || serial == newSerial) << serial;
      } else {
        EXPECT_EQ(images::ReadFile(path), images::ReadFile(original)) << "the old bytes were not put back";
      }
      UnmapAllDrives();
    }
  }
}

}  // namespace
