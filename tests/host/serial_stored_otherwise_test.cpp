// SPDX-License-Identifier: MIT
// A volume that holds another serial than the one just written when it is read back, as a drive
// that stores another value than it is handed, here by another writer of the image: the change is
// "not changed", the old serial goes back, and the reason says what the drive holds when even
// that is not what it reads back.
#include <fcntl.h>
#include <unistd.h>

#include "tests/host/faulty_system_calls.h"
#include "volumeserial/volumeserial.h"

namespace {

// The serial of a FAT32 volume, in the boot sector and its backup in sector 6.
void WriteSerialBehindTheChange(const char* path, uint32_t serial) {
  const int descriptor = open(path, O_WRONLY);
  ASSERT_GE(descriptor, 0) << path;
  for (const off_t at : {off_t{0x43}, off_t{0xC43}}) ASSERT_EQ(pwrite(descriptor, &serial, 4, at), 4);
  close(descriptor);
}

struct StoredOtherwiseCase {
  const char* Name;
  std::vector<uint32_t> Rewrites;  // written before each read-back, in turn
  const char* SerialAfter;         // as minfo prints it
  const char* Reason;
};

void PrintTo(const StoredOtherwiseCase& test, std::ostream* out) { *out << test.Name; }

class SerialStoredOtherwise : public FaultInjection, public testing::WithParamInterface<StoredOtherwiseCase> {};

TEST_P(SerialStoredOtherwise, TheOldSerialGoesBackAndTheReasonSaysWhatTheDriveHolds) {
  const StoredOtherwiseCase& test = GetParam();
  const std::string path = FreshImage();
  size_t readBacks = 0;
  Current.BeforeOpenForReadBack = [&](const char* opened) {
    if (readBacks < test.Rewrites.size()) WriteSerialBehindTheChange(opened, test.Rewrites[readBacks]);
    ++readBacks;
  };
  MediaIdRecord shown;
  ASSERT_TRUE(GetMediaId(3, shown));
  EXPECT_FALSE(WriteVolumeSerial(3, 0x12AB34CD));
  EXPECT_EQ(readBacks, 2u) << "the read-back of the change and the one of the old serial handed back";
  EXPECT_EQ(images::SerialByMinfo(path), test.SerialAfter);
  const images::CommandResult fsck = images::CheckByFsck(path);
  EXPECT_EQ(fsck.ExitCode, 0) << fsck.Output;
  EXPECT_EQ(LastDiskFailure(), test.Reason);
}

INSTANTIATE_TEST_SUITE_P(
    Rewrites, SerialStoredOtherwise,
    testing::Values(StoredOtherwiseCase{"OldSerialBack",
                                        {0x1234},
                                        "5A5A5A5A",
                                        "C: not verified: the volume no longer reads back the new serial"},
                    StoredOtherwiseCase{"OldSerialStoredOtherwiseToo",
                                        {0x1234, 0x5678},
                                        "00005678",
                                        "C: not verified: the volume no longer reads back the new serial; the drive "
                                        "now holds 00005678, not its old serial 5A5A5A5A"}),
    [](const testing::TestParamInfo<StoredOtherwiseCase>& info) { return std::string(info.param.Name); });

}  // namespace
