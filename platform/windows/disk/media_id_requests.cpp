// SPDX-License-Identifier: MIT
// The media-ID services on the machine's drive letters and on mounted images. A drive remembers
// the volume it was first read with (where it lies, its boot sector) and serves no other: a set
// on a medium swapped since is refused, as DOS refuses a set after a disk change.
#include <string.h>
#include <wchar.h>
#include <wctype.h>
#include <windows.h>
#include <winioctl.h>

#include <optional>

#include "platform/pc/pc.h"
#include "platform/windows/disk/disk.h"
#include "platform/windows/system_calls.h"

namespace {

volatile LONG ChangeBegun;

// Whether a change may begin, is running, or may no longer begin (the process is about to end),
// and the event a closing console waits on, unset while a change runs.
enum : LONG { NoChange, Changing, Closing };
volatile LONG ChangeState = NoChange;
const HANDLE ChangeEnded = CreateEventW(nullptr, TRUE, TRUE, nullptr);

// The event is unset before the state says a change runs, so that a close seeing it waits.
bool BeginChange() {
  ResetEvent(ChangeEnded);
  if (InterlockedCompareExchange(&ChangeState, Changing, NoChange) == NoChange) return true;
  SetEvent(ChangeEnded);
  return false;
}

void EndChange() {
  InterlockedCompareExchange(&ChangeState, NoChange, Changing);
  SetEvent(ChangeEnded);
}

struct Drive {
  std::wstring Path;  // an image file, or a volume: \\.\X: for the machine's own letter
  bool Device;
  // Where Windows reports the volume's serial (X:\ or \\?\Volume{...}\); empty for an image file.
  std::wstring Root;
  bool Mounted;  // from --drive, hiding the machine's letter
  unsigned Partition;
  bool Known;  // the volume found and its boot sector taken
  uint64_t Offset;
  uint8_t FirstSector[BootSectorBytes];
  // An image file's identity when it was first read: a file put in its place since is another
  // medium, even with the same bytes.
  DWORD FileVolume, FileIndexHigh, FileIndexLow;
};

// Index 1 is A: ... 26 is Z:; index 0 stays empty, the default is held by number.
std::optional<Drive> Drives[27];
unsigned DefaultDrive;
std::string LastFailure;

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return _wcsnicmp(text.c_str(), prefix, wcslen(prefix)) == 0;
}

// What a --drive path names, and for a volume the device to open and the root its serial is
// reported at.
enum class Named { Image, Volume, Disk, OtherDevice };
struct Naming {
  Named Kind;
  std::wstring Device, Root;
};

// \\.\ and \\?\ both reach Windows' devices: X: and Volume{...} are volumes (mountvol prints the
// latter with the trailing backslash of its root folder), PhysicalDriveN a whole disk. Any other
// path is a folder a volume is mounted in, where Windows says so (a drive's root among them),
// else an image file (\\?\C:\images\stick.img too).
Naming NameOf(const std::wstring& path) {
  if (StartsWith(path, L"\\\\.\\") || StartsWith(path, L"\\\\?\\")) {
    std::wstring name = path.substr(4);
    if (!name.empty() && name.back() == L'\\') name.pop_back();
    const std::wstring device = path.substr(0, 4) + name;
    if (name.size() == 2 && name[1] == L':' && iswalpha(name[0])) return {Named::Volume, device, name + L"\\"};
    if (StartsWith(name, L"Volume{") && name.back() == L'}' && name.find(L'\\') == std::wstring::npos)
      return {Named::Volume, device, L"\\\\?\\" + name + L"\\"};
    if (StartsWith(name, L"PhysicalDrive")) return {Named::Disk, device, L""};
    if (path[2] == L'.') return {Named::OtherDevice, device, L""};
  }
  const std::wstring folder = !path.empty() && path.back() == L'\\' ? path : path + L"\\";
  wchar_t volume[MAX_PATH];
  if (Win.VolumeOfFolder(folder.c_str(), volume, MAX_PATH)) {
    std::wstring device = volume;
    if (!device.empty() && device.back() == L'\\') device.pop_back();
    return {Named::Volume, device, volume};
  }
  return {Named::Image, path, L""};
}

wchar_t LetterOf(unsigned index) { return static_cast<wchar_t>(L'A' + index - 1); }

// The current drive, as DOS numbers it: the letter of the current directory, else none.
unsigned CurrentDrive() {
  wchar_t folder[MAX_PATH];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
  if (length < 2 || length >= MAX_PATH || folder[1] != L':') return 0;
  const wchar_t letter = folder[0] >= L'a' && folder[0] <= L'z' ? folder[0] - L'a' + L'A' : folder[0];
  return letter >= L'A' && letter <= L'Z' ? static_cast<unsigned>(letter - L'A' + 1) : 0;
}

unsigned IndexFor(DriveNumberType drive) {
  if (drive != 0) return drive;
  return DefaultDrive != 0 ? DefaultDrive : CurrentDrive();
}

// A mounted drive, or the machine's own letter where Windows has it.
Drive* DriveFor(unsigned index) {
  if (index == 0 || index > 26) return nullptr;
  if (Drives[index]) return &*Drives[index];
  // The letters Windows lists. A Wine drive added while Wine's server runs is listed only once
  // the server starts again, but is served already: under Wine the open decides.
  const wchar_t name[] = {LetterOf(index), L':', 0};
  wchar_t target[MAX_PATH];
  if ((Win.LogicalDrives() & (1u << (index - 1))) == 0 && Win.DosDevice(name, target, MAX_PATH) == 0 &&
      !RunningUnderWine())
    return nullptr;
  const std::wstring path = std::wstring(L"\\\\.\\") + LetterOf(index) + L":";
  return &Drives[index].emplace(Drive{path, true, path.substr(4) + L"\\", false, 0, false, 0, {}, 0, 0, 0});
}

bool Failed(unsigned index, const DiskError& error) {
  LastFailure = (index >= 1 && index <= 26 ? std::string(1, static_cast<char>('A' + index - 1)) : std::string("?")) +
                ": " + error.Text();
  return false;
}

class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(INVALID_HANDLE_VALUE); }
  void Reset(HANDLE handle) {
    if (Value != INVALID_HANDLE_VALUE) Win.Close(Value);
    Value = handle;
  }
  HANDLE Value = INVALID_HANDLE_VALUE;
};

// What Windows answers for a letter that holds no volume of a kind we serve: the empty serial.
DiskResult RefusedDriveType(const Drive& drive, unsigned index) {
  if (drive.Mounted) return std::nullopt;
  const wchar_t root[] = {LetterOf(index), L':', L'\\', 0};
  switch (Win.DriveType(root)) {
    case DRIVE_REMOTE: return DiskError{ErrorKind::NotThisFileSystem, "is a network drive"};
    case DRIVE_CDROM: return DiskError{ErrorKind::NotThisFileSystem, "is a CD or DVD drive"};
    case DRIVE_UNKNOWN: return DiskError{ErrorKind::NotThisFileSystem, "is a drive of a kind Windows does not know"};
    default: return std::nullopt;
  }
}

// Explorer, AutoPlay or a virus scanner opens a drive that has just arrived for a moment: a lock
// refused because the volume is in use is tried again, for about five seconds, unless Ctrl-C
// ends the wait.
constexpr int LockTries = 20;
constexpr DWORD LockPause = 250;

DiskResult LockVolume(HANDLE handle) {
  for (int tried = 1;; ++tried) {
    DWORD returned = 0;
    if (Win.Control(handle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned)) return std::nullopt;
    const DWORD error = GetLastError();
    const bool inUse =
        error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    if (!inUse || tried == LockTries)
      return FailedStep("is in use: close the programs using it, Explorer windows on it among them", ErrorKind::InUse);
    Win.Pause(LockPause);
    if (DeviceBreakPending()) return DiskError{ErrorKind::Refused, "broken off while waiting for the volume's lock"};
  }
}

// Open the drive; for a change, for writing, and take the volume for ourselves: locked, which
// Windows refuses while any file on it is open, then dismounted, so that no file system writes
// its own boot sector back over ours. An image file is opened sharing reads only: another
// program writing to it refuses the open. Then read the boot sector where the volume was found.
DiskResult OpenVolume(Drive& drive, unsigned index, bool forChange, Handle& handle, std::optional<HandleDisk>& disk,
                      VolumeLocation& location) {
  if (DiskResult refused = RefusedDriveType(drive, index)) return refused;
  const DWORD access = GENERIC_READ | (forChange ? GENERIC_WRITE : 0);
  const DWORD share = drive.Device || !forChange ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
  const DWORD flags =
      (drive.Device ? FILE_FLAG_NO_BUFFERING : FILE_ATTRIBUTE_NORMAL) | (forChange ? FILE_FLAG_WRITE_THROUGH : 0);
  handle.Reset(Win.Open(drive.Path.c_str(), access, share, flags));
  if (handle.Value == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && !drive.Mounted)
      return DiskError{ErrorKind::Refused, "no such drive"};
    if (error == ERROR_ACCESS_DENIED && drive.Device)
      return FailedStep("cannot open the volume: run it from an elevated prompt", ErrorKind::Refused);
    if (error == ERROR_SHARING_VIOLATION && forChange)
      return FailedStep("is in use: close the programs using it", ErrorKind::InUse);
    if (error == ERROR_WRITE_PROTECT || (error == ERROR_ACCESS_DENIED && forChange))
      return FailedStep("read-only: cannot open it for writing", ErrorKind::ReadOnly);
    return FailedStep(forChange ? "cannot open it for writing" : "cannot open it");
  }
  if (!drive.Device) {
    BY_HANDLE_FILE_INFORMATION identity;
    if (!Win.FileIdentity(handle.Value, &identity)) return FailedStep("cannot examine it");
    if (drive.Known && (identity.dwVolumeSerialNumber != drive.FileVolume ||
                        identity.nFileIndexHigh != drive.FileIndexHigh || identity.nFileIndexLow != drive.FileIndexLow))
      return DiskError{ErrorKind::Refused, "the image was replaced since it was shown"};
    drive.FileVolume = identity.dwVolumeSerialNumber;
    drive.FileIndexHigh = identity.nFileIndexHigh;
    drive.FileIndexLow = identity.nFileIndexLow;
  }
  if (forChange && drive.Device) {
    DWORD returned = 0;
    if (DiskResult refused = LockVolume(handle.Value)) return refused;
    // Wine answers the dismount of an image-backed drive with ERROR_INVALID_PARAMETER and has no
    // file system of its own on it to dismount.
    if (!Win.Control(handle.Value, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned) &&
        !(GetLastError() == ERROR_INVALID_PARAMETER && RunningUnderWine()))
      return FailedStep("cannot dismount the volume", ErrorKind::InUse);
  }
  // NTFS keeps its boot sector's copy in the volume's last sector, past the file system's own
  // length, where the file system refuses a transfer unless the handle asked to pass its bounds.
  // A file system without such bounds may refuse the request; a transfer it would have allowed
  // then fails, and says so.
  if (drive.Device) {
    DWORD returned = 0;
    Win.Control(handle.Value, FSCTL_ALLOW_EXTENDED_DASD_IO, nullptr, 0, nullptr, 0, &returned);
  }
  disk.emplace(handle.Value, drive.Device);
  disk->Examine();
  if (!drive.Known) {
    if (DiskResult failed = LocateVolume(*disk, drive.Partition, location)) return failed;
    drive.Known = true;
    drive.Offset = location.Offset;
    memcpy(drive.FirstSector, location.Sector, sizeof drive.FirstSector);
    return std::nullopt;
  }
  return ReadSameVolume(*disk, drive.Offset, drive.FirstSector, location);
}

void FillRecord(const VolumeLocation& location, MediaIdRecord& record) {
  record.InfoLevel = 0;
  RecordFields(location, record.SerialNumber, record.VolumeLabel, record.FileSystemType);
}

bool SameLabelAndType(const VolumeLocation& location, const MediaIdRecord& record) {
  return NamesAre(location, record.VolumeLabel, record.FileSystemType);
}

// Once the volume is unlocked Windows mounts it afresh, and the serial it reports at the volume's
// root is a second witness of the change. Wine reports a serial of its own making for its drives,
// so there the witness is left out.
DiskResult WitnessedByWindows(const Drive& drive, const uint8_t serial[4]) {
  if (drive.Root.empty() || RunningUnderWine()) return std::nullopt;
  DWORD reported = 0;
  const DWORD wanted = static_cast<DWORD>(serial[0]) | static_cast<DWORD>(serial[1]) << 8 |
                       static_cast<DWORD>(serial[2]) << 16 | static_cast<DWORD>(serial[3]) << 24;
  if (!Win.VolumeSerial(drive.Root.c_str(), &reported))
    return FailedStep("not verified: Windows cannot read the volume's serial after the change");
  if (reported != wanted)
    return DiskError{ErrorKind::InputOutput, "not verified: Windows still reports another serial for the volume"};
  return std::nullopt;
}

}  // namespace

bool DeviceChangeBegun() { return ChangeBegun != 0; }

bool RunningUnderWine() { return Win.UnderWine(); }

std::string Utf8Of(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(bytes > 0 ? bytes : 0, '\0');
  if (bytes > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], bytes, nullptr, nullptr);
  return result;
}

std::string MapDrive(char letter, const std::wstring& path, unsigned partition) {
  const unsigned index = static_cast<unsigned>(letter - 'A' + 1);
  const Naming named = NameOf(path);
  const std::string shown = std::string(1, letter) + ": " + Utf8Of(path) + ": ";
  // Windows' file systems go on writing to the volumes of a disk opened whole.
  if (named.Kind == Named::Disk)
    return shown +
           "is a disk, not a volume: give one of its volumes, as \\\\.\\X: or \\\\?\\Volume{...} (mountvol lists them)";
  if (named.Kind == Named::OtherDevice)
    return shown + "is not a volume volser serves: give it as \\\\.\\X: or \\\\?\\Volume{...} (mountvol lists them)";
  Drive& drive = Drives[index].emplace(
      Drive{named.Device, named.Kind == Named::Volume, named.Root, true, partition, false, 0, {}, 0, 0, 0});
  if (DefaultDrive == 0) DefaultDrive = index;
  Handle handle;
  std::optional<HandleDisk> disk;
  VolumeLocation location;
  DiskResult failed = OpenVolume(drive, index, false, handle, disk, location);
  // An empty drive is a drive all the same: DOS shows it with an empty serial.
  if (!failed || (drive.Device && failed->Error == ErrnoOf(ERROR_NOT_READY))) return "";
  return shown + failed->Text();
}

bool SetDefaultDrive(char letter) {
  const unsigned index = static_cast<unsigned>(letter - 'A' + 1);
  if (DriveFor(index) == nullptr) return false;
  DefaultDrive = index;
  return true;
}

void SettleChanges(DWORD milliseconds) {
  if (InterlockedExchange(&ChangeState, Closing) == Changing) WaitForSingleObject(ChangeEnded, milliseconds);
}

void UnmapAllDrives() {
  InterlockedExchange(&ChangeState, NoChange);
  SetEvent(ChangeEnded);
  for (auto& drive : Drives) drive.reset();
  DefaultDrive = 0;
  LastFailure.clear();
  ForgetSerialsNoted();
  ChangeBegun = 0;
}

std::string LastDiskFailure() { return WithSerialHeld(LastFailure); }

bool GetMediaId(DriveNumberType drive, MediaIdRecord& record) {
  const unsigned index = IndexFor(drive);
  Drive* found = DriveFor(index);
  if (found == nullptr) return Failed(index, DiskError{ErrorKind::Refused, "no such drive"});
  Handle handle;
  std::optional<HandleDisk> disk;
  VolumeLocation location;
  if (DiskResult failed = OpenVolume(*found, index, false, handle, disk, location)) {
    NoteSerialRead(nullptr);
    return Failed(index, *failed);
  }
  FillRecord(location, record);
  NoteSerialRead(record.SerialNumber);
  return true;
}

// Write the new serial into every copy the volume keeps as its file system plans it, each group
// flushed, read back through the handle; on any failure the old bytes go back the same way.
bool SetDiskSerial(DriveNumberType drive, const MediaIdRecord& record) {
  const unsigned index = IndexFor(drive);
  Drive* found = DriveFor(index);
  if (found == nullptr) return Failed(index, DiskError{ErrorKind::Refused, "no such drive"});
  NoteSerialSet();
  DiskResult failed;
  bool changing = false;
  ChangePlan plan;
  {
    Handle handle;
    std::optional<HandleDisk> disk;
    VolumeLocation location;
    if ((failed = OpenVolume(*found, index, true, handle, disk, location))) return Failed(index, *failed);
    if (!SameLabelAndType(location, record))
      return Failed(index, DiskError{ErrorKind::Refused, "the volume is not the one shown"});
    if ((failed = location.Boot.System->PlanChange(*disk, location, record.SerialNumber, plan)))
      return Failed(index, *failed);
    if (DeviceBreakPending() || !(changing = BeginChange()))
      return Failed(index, DiskError{ErrorKind::Refused, "broken off before the change"});
    InterlockedExchange(&ChangeBegun, 1);
    failed = CommitChange(*disk, plan);
    DWORD returned = 0;
    if (found->Device) Win.Control(handle.Value, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned);
  }
  // The handle is closed: a close of the console may end the process now.
  if (changing) EndChange();
  if (failed) return Failed(index, *failed);
  if (!(failed = WitnessedByWindows(*found, record.SerialNumber))) return true;
  // Windows does not see the change: the answer will be "not changed", so the medium must not
  // keep it. The volume is taken again, as for the change, and the old bytes put back.
  DiskResult restored;
  {
    Handle handle;
    std::optional<HandleDisk> disk;
    VolumeLocation location;
    restored = OpenVolume(*found, index, true, handle, disk, location);
    if (!restored && !(changing = BeginChange())) restored = DiskError{ErrorKind::Refused, "the console is closing"};
    if (!restored) restored = RestoreChange(*disk, plan);
    DWORD returned = 0;
    if (found->Device && handle.Value != INVALID_HANDLE_VALUE)
      Win.Control(handle.Value, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned);
  }
  if (changing) EndChange();
  failed->Step += restored ? "; putting the old serial back failed as well (" + restored->Text() + "): check the volume"
                           : "; the old serial is back";
  return Failed(index, *failed);
}
