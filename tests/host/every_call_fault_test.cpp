// SPDX-License-Identifier: MIT
// Every read, write and flush of a change, failed in turn, on every file system bare and in a
// partition: a dry run of the change notes each call and what it touches, then each call is
// failed every way it can fail, and the run is judged by its answer, its reason and the bytes of
// the image: all as before with the reason naming what failed, or, where the change is reported
// done, every copy of the serial new and nothing else changed. A call a change comes to make is
// covered here without a test of its own. With the device gone from a write on, nothing can be
// put back: the copy written first must still let the file system's own repair bring back a
// whole volume, reading as the old serial or the new.
#include <string.h>

#include <set>

#include "tests/host/faulty_system_calls.h"
#include "volumeserial/volumeserial.h"

namespace {

enum class Format { Fat12, Fat16, Fat32, Exfat, Ntfs };

struct VolumeCase {
  const char* Name;
  Format Kind;
  const char* Table;  // "", "mbr" or "gpt"
};

void PrintTo(const VolumeCase& test, std::ostream* out) { *out << test.Name; }

// A stretch of the image, by the names the program gives it in a reason.
struct Region {
  uint64_t Offset, Length;
  std::vector<std::string> Names;
};

// What a volume of this format keeps where, found from the format's own layout, not from the
// program: the boot sector and every copy of it, and on exFAT each boot region and its checksum
// sector. Serials are where each copy keeps its serial.
struct Layout {
  std::vector<Region> Regions;
  std::vector<uint64_t> Serials;
  std::vector<Region> Rewritten;  // besides the serials, what a change may rewrite
};

uint64_t Little(const std::vector<uint8_t>& bytes, uint64_t at, unsigned size) {
  uint64_t value = 0;
  for (unsigned index = size; index != 0; --index) value = value << 8 | bytes[at + index - 1];
  return value;
}

Layout LayoutOf(Format kind, const std::vector<uint8_t>& image, uint64_t volume) {
  constexpr uint64_t Sector = 512;
  Layout layout;
  switch (kind) {
    case Format::Fat12:
    case Format::Fat16:
      layout.Regions = {{volume, Sector, {"the boot sector"}}};
      layout.Serials = {volume + 0x27};
      break;
    case Format::Fat32: {
      const uint64_t backup = volume + Little(image, volume + 50, 2) * Sector;
      layout.Regions = {{volume, Sector, {"the boot sector"}}, {backup, Sector, {"the backup boot sector"}}};
      layout.Serials = {volume + 0x43, backup + 0x43};
      break;
    }
    case Format::Exfat:
      for (const auto& [first, region] : {std::pair{0u, "the main boot region"}, {12u, "the backup boot region"}}) {
        const uint64_t start = volume + first * Sector;
        const std::string name = region;
        layout.Regions.push_back({start, 12 * Sector, {name}});
        layout.Regions.push_back({start, Sector, {name + "'s boot sector"}});
        layout.Regions.push_back({start + 11 * Sector, Sector, {name + "'s checksum sector"}});
        layout.Serials.push_back(start + 100);
        layout.Rewritten.push_back(layout.Regions.back());
      }
      // A later request reads the main region's boot sector as the volume's boot sector.
      layout.Regions[1].Names.push_back("the boot sector");
      break;
    case Format::Ntfs: {
      const uint64_t backup = volume + Little(image, volume + 40, 8) * Sector;
      layout.Regions = {{volume, Sector, {"the boot sector"}}, {backup, Sector, {"the backup boot sector"}}};
      layout.Serials = {volume + 72, backup + 72};
      break;
    }
  }
  return layout;
}

// The smallest region that holds all of the bytes; nullptr for a call outside every one.
const Region* RegionOf(const Layout& layout, uint64_t offset, uint64_t length) {
  const Region* found = nullptr;
  for (const Region& region : layout.Regions)
    if (offset >= region.Offset && offset + length <= region.Offset + region.Length &&
        (found == nullptr || region.Length < found->Length))
      found = &region;
  return found;
}

const char* PhaseName(Phase phase) {
  return phase == Reading ? "the read before the change" : phase == Setting ? "the change" : "the check after it";
}

const char* EffectName(Effect how) {
  switch (how) {
    case Fail: return "failed (EIO)";
    case Interrupt: return "interrupted (EINTR)";
    case Zero: return "cut short to 0 bytes";
    case Partial: return "cut short to half";
    case Unfilled: return "said to read half, filling nothing";
    case Dropped: return "dropped by the device";
    case FailForGood: return "failed, the device gone from then on";
    case InterruptForGood: return "interrupted for good";
  }
  return "";
}

// A call of the dry run, as the failing run aims at it and as people read it.
struct NamedCall {
  Call Aimed;
  const Region* Touched;
  bool ReadBack;  // a read of the change after its first write
  std::string Text;
};

std::vector<NamedCall> NameCalls(const std::vector<Call>& calls, const Layout& layout) {
  std::vector<NamedCall> named;
  bool written = false;
  for (const Call& call : calls) {
    if (call.Kind == WriteAt) written = true;
    if (call.Kind != ReadAt && call.Kind != WriteAt && call.Kind != Flush) continue;
    const Region* touched = RegionOf(layout, call.Offset, call.Length);
    const bool readBack = call.Kind == ReadAt && call.When == Setting && written;
    const std::string what =
        touched ? touched->Names[0]
                : "bytes " + std::to_string(call.Offset) + "+" + std::to_string(call.Length) + ", of no copy";
    const std::string verb = call.Kind == WriteAt ? "the write of "
                             : call.Kind == Flush ? "the flush of the write of "
                             : readBack           ? "the read-back of "
                                                  : "the read of ";
    named.push_back({call, touched, readBack, std::string(PhaseName(call.When)) + ": " + verb + what});
  }
  return named;
}

std::vector<Effect> EffectsOn(CallKind kind, Format format) {
  const bool repairable = format == Format::Exfat || format == Format::Ntfs;
  switch (kind) {
    case ReadAt: return {Fail, Interrupt, Zero, Partial, Unfilled};
    case WriteAt:
      if (repairable) return {Fail, Interrupt, Zero, Partial, Dropped, FailForGood};
      return {Fail, Interrupt, Zero, Partial, Dropped};
    default: return {Fail, Interrupt};
  }
}

// Whether the change must still be done: an interruption is retried and a write cut short goes
// on; and a request after the change, which was read back under its own lock already, undoes
// nothing whatever fails.
bool StillDone(const NamedCall& call, Effect how) {
  if (call.Aimed.When == ReadingBack) return true;
  if (call.Aimed.Kind == Flush) return false;
  return how == Interrupt || (call.Aimed.Kind == WriteAt && how == Partial);
}

// The reasons a failed change may give for this fault: the step, what it touched by one of its
// names, and why; a device gone from a write on adds that the undo failed too, after this.
std::vector<std::string> ReasonsFor(const NamedCall& call, Effect how) {
  if (call.Aimed.Kind == Flush)
    return {std::string("C: cannot flush the change to the device: ") +
            (how == Interrupt ? "Interrupted system call" : "Input/output error")};
  std::vector<std::string> reasons;
  for (const std::string& name : call.Touched->Names) {
    std::string reason;
    if (call.Aimed.Kind == ReadAt) {
      reason = (call.ReadBack ? "not verified: cannot read back " : "cannot read ") + name +
               (how == Zero || how == Partial ? ": short read" : ": Input/output error");
    } else if (how == Dropped) {
      reason = "not verified: " + name + " does not read back what was written";
    } else {
      reason = "cannot write " + name + (how == Zero ? ": short write" : ": Input/output error");
    }
    reasons.push_back("C: " + reason);
  }
  return reasons;
}

std::string SerialAt(const std::vector<uint8_t>& image, uint64_t at) {
  char text[9];
  snprintf(text, sizeof text, "%02X%02X%02X%02X", image[at + 3], image[at + 2], image[at + 1], image[at]);
  return text;
}

class EveryCallOfAChange : public FaultInjection, public testing::WithParamInterface<VolumeCase> {
 protected:
  std::string Volume(Format kind) {
    switch (kind) {
      case Format::Fat12: return images::MakeVolume(Folder, "v.img", 12, 0x5A5A5A5A, 1440);
      case Format::Fat16: return images::MakeVolume(Folder, "v.img", 16, 0x5A5A5A5A, 16384);
      case Format::Fat32: return images::MakeVolume(Folder, "v.img", 32, 0x5A5A5A5A, 40960);
      case Format::Exfat: return images::MakeExfatVolume(Folder, "v.img", 8 * 1024, 512);
      case Format::Ntfs: break;
    }
    return images::MakeNtfsVolume(Folder, "v.img", 8 * 1024, *GetParam().Table ? images::PartitionOffset / 512 : 0);
  }
  // The image as it was, mounted afresh as C:, and the calls of the mount forgotten.
  void Mount(const std::string& path, const std::vector<uint8_t>& bytes) {
    UnmapAllDrives();
    images::WriteFile(path, bytes);
    Current = Plan{};
    ASSERT_EQ(MapDrive('C', path, 0), "");
    Current = Plan{};
  }
};

TEST_P(EveryCallOfAChange, FailedInEveryWayIsWholeOrNotAtAllAndSaysWhy) {
  const VolumeCase& test = GetParam();
  const bool partitioned = *test.Table != 0;
  std::string path = Volume(test.Kind);
  const uint64_t volumeBytes = images::ReadFile(path).size();
  const std::string oldSerial = images::SerialByBlkid(path);
  if (partitioned) path = images::PutInDisk(Folder, "disk.img", test.Table, path, "7");
  const std::vector<uint8_t> before = images::ReadFile(path);
  const Layout layout = LayoutOf(test.Kind, before, partitioned ? images::PartitionOffset : 0);

  // The dry run: the change as it goes when nothing fails, and every call it makes.
  Mount(path, before);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WriteVolumeSerial(3, 0x12AB34CD)) << LastDiskFailure();
  const std::vector<NamedCall> calls = NameCalls(Current.Calls, layout);
  const std::vector<uint8_t> changed = images::ReadFile(path);
  std::set<uint64_t> allowed;
  for (const uint64_t serial : layout.Serials) {
    EXPECT_EQ(SerialAt(changed, serial), "12AB34CD") << "the copy at " << serial;
    for (uint64_t at = serial; at < serial + 4; ++at) allowed.insert(at);
  }
  for (const Region& region : layout.Rewritten)
    for (uint64_t at = region.Offset; at < region.Offset + region.Length; ++at) allowed.insert(at);
  for (const size_t at : images::Differences(before, changed)) EXPECT_TRUE(allowed.count(at)) << "byte " << at;
  for (const NamedCall& call : calls) EXPECT_NE(call.Touched, nullptr) << call.Text;
  EXPECT_GT(Current.Count(Setting, WriteAt), 0);
  if (HasFailure()) return;

  for (const NamedCall& call : calls) {
    for (const Effect how : EffectsOn(call.Aimed.Kind, test.Kind)) {
      SCOPED_TRACE(call.Text + ", " + EffectName(how));
      Mount(path, before);
      if (HasFatalFailure()) return;
      Current.Faults = {{call.Aimed, how}};
      const bool done = WriteVolumeSerial(3, 0x12AB34CD);
      ASSERT_EQ(Current.Came.size(), 1u) << "the call aimed at never came";
      EXPECT_FALSE(Current.UnguardedWrite) << "a write or flush with terminating signals deliverable";
      EXPECT_EQ(done, StillDone(call, how)) << LastDiskFailure();
      const std::vector<uint8_t> after = images::ReadFile(path);
      if (done) {
        EXPECT_TRUE(after == changed) << "reported done, but the image is not the changed one";
        continue;
      }
      const std::string reason = LastDiskFailure();
      bool named = false;
      for (const std::string& expected : ReasonsFor(call, how))
        named = named || reason == expected || (how == FailForGood && reason.rfind(expected + "; ", 0) == 0);
      EXPECT_TRUE(named) << reason << "\n expected: " << ReasonsFor(call, how)[0];
      if (how != FailForGood) {
        EXPECT_TRUE(after == before) << images::Differences(before, after).size() << " bytes changed";
        continue;
      }
      // The device came back: the file system's repair makes the volume whole, at the old serial
      // or the new, by the serial its tools read (the copy that verifies decides).
      const uint64_t volume = partitioned ? images::PartitionOffset : 0;
      const std::string copied = Folder.Path("volume.img");
      images::WriteFile(copied, std::vector<uint8_t>(after.begin() + volume, after.begin() + volume + volumeBytes));
      const bool exfat = test.Kind == Format::Exfat;
      images::CheckWith(exfat ? "fsck.exfat -y" : "ntfsfix", copied);
      const images::CommandResult check = images::CheckWith(exfat ? "fsck.exfat -n" : "ntfsfix -n", copied);
      EXPECT_EQ(check.ExitCode, 0) << check.Output;
      const std::string serial = images::SerialByBlkid(copied);
      const std::string newSerial = exfat ? "12AB-34CD" : oldSerial.substr(0, 8) + "12AB34CD";
      EXPECT_TRUE(serial == oldSerial || serial == newSerial) << serial;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, EveryCallOfAChange,
    testing::Values(VolumeCase{"Fat12", Format::Fat12, ""}, VolumeCase{"Fat16", Format::Fat16, ""},
                    VolumeCase{"MbrDiskFat16", Format::Fat16, "mbr"}, VolumeCase{"Fat32", Format::Fat32, ""},
                    VolumeCase{"MbrDiskFat32", Format::Fat32, "mbr"}, VolumeCase{"Exfat", Format::Exfat, ""},
                    VolumeCase{"MbrDiskExfat", Format::Exfat, "mbr"}, VolumeCase{"Ntfs", Format::Ntfs, ""},
                    VolumeCase{"GptDiskNtfs", Format::Ntfs, "gpt"}),
    [](const testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.Name); });

}  // namespace
