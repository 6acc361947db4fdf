// SPDX-License-Identifier: MIT
// The machine's drive letters and the image files and volumes mounted over them as the drive
// service's places: opened, taken for a change (a volume locked and dismounted) and given back,
// and the change witnessed by Windows' own view of the volume's serial.
#include <string.h>
#include <wchar.h>
#include <wctype.h>
#include <windows.h>
#include <winioctl.h>

#include <optional>

#include "drives/drives.h"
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

// An opening of an image file or a volume. A volume is taken for a change by its lock, which
// Windows refuses while any file on it is open, and a dismount, so that no file system writes
// its own boot sector back over ours; an image file is taken by its opening, which shares reads
// only.
class OpenedHandle final : public Medium {
 public:
  OpenedHandle(HANDLE handle, const std::wstring& path, bool device, MediumIdentity identity)
      : Path(path), Device(device), File(identity) {
    Opened.Reset(handle);
  }
  MediumIdentity Identity() const override { return File; }
  DiskResult TakeForChange() override;
  DiskResult Examine() override;
  Disk& Transfers() override { return *Transferred; }
  DiskResult BeginWrites(const ChangePlan&, bool) override {
    if (!BeginChange()) return DiskError{ErrorKind::Refused, "the console is closing"};
    InterlockedExchange(&ChangeBegun, 1);
    return std::nullopt;
  }
  // Unlocked and closed: Windows mounts the volume afresh, and a close of the console may end
  // the process now.
  void EndWrites(DiskResult&) override {
    DWORD returned = 0;
    if (Device) Win.Control(Opened.Value, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned);
    Opened.Reset(INVALID_HANDLE_VALUE);
    EndChange();
  }
  MediumUse UsedBy() override;

 private:
  Handle Opened;
  std::wstring Path;
  bool Device;
  MediumIdentity File;
  std::optional<HandleDisk> Transferred;
};

DiskResult OpenedHandle::TakeForChange() {
  if (!Device) return std::nullopt;
  if (DiskResult refused = LockVolume(Opened.Value)) return refused;
  // Wine answers the dismount of an image-backed drive with ERROR_INVALID_PARAMETER and has no
  // file system of its own on it to dismount.
  DWORD returned = 0;
  if (!Win.Control(Opened.Value, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned) &&
      !(GetLastError() == ERROR_INVALID_PARAMETER && RunningUnderWine()))
    return FailedStep("cannot dismount the volume", ErrorKind::InUse);
  return std::nullopt;
}

// An image file is asked the change's own open, which Windows refuses while another program has
// it open for writing or shares no writing with it, and which is closed at once, having written
// nothing. A volume's test is its lock, which is not taken for a list: that is not checked.
MediumUse OpenedHandle::UsedBy() {
  if (Device) return {};
  Handle probe;
  probe.Reset(Win.Open(Path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL));
  if (probe.Value != INVALID_HANDLE_VALUE) return {true, ""};
  if (GetLastError() == ERROR_SHARING_VIOLATION)
    return {true, FailedStep("is in use: close the programs using it", ErrorKind::InUse).Text()};
  return {};
}

// NTFS keeps its boot sector's copy in the volume's last sector, past the file system's own
// length, where the file system refuses a transfer unless the handle asked to pass its bounds.
// A file system without such bounds may refuse the request; a transfer it would have allowed
// then fails, and says so.
DiskResult OpenedHandle::Examine() {
  if (Device) {
    DWORD returned = 0;
    Win.Control(Opened.Value, FSCTL_ALLOW_EXTENDED_DASD_IO, nullptr, 0, nullptr, 0, &returned);
  }
  Transferred.emplace(Opened.Value, Device);
  Transferred->Examine();
  return std::nullopt;
}

// A volume (\\.\X: for the machine's own letter) or an image file.
class VolumePlace final : public Place {
 public:
  VolumePlace(unsigned index, const std::wstring& path, bool device, const std::wstring& root, bool mounted,
              const std::string& given)
      : Index(index), Path(path), Device(device), Root(root), Mounted(mounted), Given(given) {}
  DiskResult Open(bool forChange, std::unique_ptr<Medium>& medium) override;
  bool NoMedium(const DiskError& failure) const override { return Device && failure.Error == ErrnoOf(ERROR_NOT_READY); }
  DiskResult Witness(const uint8_t serial[4]) const override;
  std::string MountedTo() const override { return Given; }

 private:
  DiskResult RefusedDriveType() const;
  unsigned Index;
  std::wstring Path;  // an image file, or a volume: \\.\X: for the machine's own letter
  bool Device;
  // Where Windows reports the volume's serial (X:\ or \\?\Volume{...}\); empty for an image file.
  std::wstring Root;
  bool Mounted;       // from --drive, hiding the machine's letter
  std::string Given;  // as --drive gave it, or the volume's name for the machine's own letter
};

// What Windows answers for a letter that holds no volume of a kind we serve: the empty serial.
DiskResult VolumePlace::RefusedDriveType() const {
  if (Mounted) return std::nullopt;
  const wchar_t root[] = {LetterOf(Index), L':', L'\\', 0};
  switch (Win.DriveType(root)) {
    case DRIVE_REMOTE: return DiskError{ErrorKind::NotThisFileSystem, "is a network drive"};
    case DRIVE_CDROM: return DiskError{ErrorKind::NotThisFileSystem, "is a CD or DVD drive"};
    case DRIVE_UNKNOWN: return DiskError{ErrorKind::NotThisFileSystem, "is a drive of a kind Windows does not know"};
    default: return std::nullopt;
  }
}

// For a change, opened for writing through to the medium. An image file is opened sharing reads
// only: another program writing to it refuses the open.
DiskResult VolumePlace::Open(bool forChange, std::unique_ptr<Medium>& medium) {
  if (DiskResult refused = RefusedDriveType()) return refused;
  const DWORD access = GENERIC_READ | (forChange ? GENERIC_WRITE : 0);
  const DWORD share = Device || !forChange ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
  const DWORD flags =
      (Device ? FILE_FLAG_NO_BUFFERING : FILE_ATTRIBUTE_NORMAL) | (forChange ? FILE_FLAG_WRITE_THROUGH : 0);
  Handle opened;
  opened.Reset(Win.Open(Path.c_str(), access, share, flags));
  if (opened.Value == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && !Mounted)
      return DiskError{ErrorKind::Refused, "no such drive"};
    if (error == ERROR_ACCESS_DENIED && Device)
      return FailedStep("cannot open the volume: run it from an elevated prompt", ErrorKind::Refused);
    if (error == ERROR_SHARING_VIOLATION && forChange)
      return FailedStep("is in use: close the programs using it", ErrorKind::InUse);
    if (error == ERROR_WRITE_PROTECT || (error == ERROR_ACCESS_DENIED && forChange))
      return FailedStep("read-only: cannot open it for writing", ErrorKind::ReadOnly);
    return FailedStep(forChange ? "cannot open it for writing" : "cannot open it");
  }
  MediumIdentity identity;
  if (!Device) {
    BY_HANDLE_FILE_INFORMATION file;
    if (!Win.FileIdentity(opened.Value, &file)) return FailedStep("cannot examine it");
    identity.Volume = file.dwVolumeSerialNumber;
    identity.File = static_cast<uint64_t>(file.nFileIndexHigh) << 32 | file.nFileIndexLow;
  }
  medium = std::make_unique<OpenedHandle>(opened.Value, Path, Device, identity);
  opened.Value = INVALID_HANDLE_VALUE;
  return std::nullopt;
}

// Once the volume is unlocked Windows mounts it afresh, and the serial it reports at the volume's
// root is a second witness of the change. Wine reports a serial of its own making for its drives,
// so there the witness is left out.
DiskResult VolumePlace::Witness(const uint8_t serial[4]) const {
  if (Root.empty() || RunningUnderWine()) return std::nullopt;
  DWORD reported = 0;
  const DWORD wanted = static_cast<DWORD>(serial[0]) | static_cast<DWORD>(serial[1]) << 8 |
                       static_cast<DWORD>(serial[2]) << 16 | static_cast<DWORD>(serial[3]) << 24;
  if (!Win.VolumeSerial(Root.c_str(), &reported))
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

// The letters Windows lists. A Wine drive added while Wine's server runs is listed only once the
// server starts again, but is served already: under Wine the open decides.
std::unique_ptr<Place> MachineDrive(unsigned index) {
  const wchar_t name[] = {LetterOf(index), L':', 0};
  wchar_t target[MAX_PATH];
  if ((Win.LogicalDrives() & (1u << (index - 1))) == 0 && Win.DosDevice(name, target, MAX_PATH) == 0 &&
      !RunningUnderWine())
    return nullptr;
  const std::wstring path = std::wstring(L"\\\\.\\") + LetterOf(index) + L":";
  return std::make_unique<VolumePlace>(index, path, true, path.substr(4) + L"\\", false, Utf8Of(path));
}

// For the list, the letters Windows itself lists, which under Wine are those its server knew
// at its start.
bool MachineHasDrive(unsigned index) {
  const wchar_t name[] = {LetterOf(index), L':', 0};
  wchar_t target[MAX_PATH];
  return (Win.LogicalDrives() & (1u << (index - 1))) != 0 || Win.DosDevice(name, target, MAX_PATH) != 0;
}

// The letter of the current directory, else none.
unsigned MachineCurrentDrive() {
  wchar_t folder[MAX_PATH];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
  if (length < 2 || length >= MAX_PATH || folder[1] != L':') return 0;
  const wchar_t letter = folder[0] >= L'a' && folder[0] <= L'z' ? folder[0] - L'a' + L'A' : folder[0];
  return letter >= L'A' && letter <= L'Z' ? static_cast<unsigned>(letter - L'A' + 1) : 0;
}

void ForgetChanges() {
  InterlockedExchange(&ChangeState, NoChange);
  SetEvent(ChangeEnded);
  ChangeBegun = 0;
}

std::string MapDrive(char letter, const std::wstring& path, unsigned partition) {
  const unsigned index = static_cast<unsigned>(letter - 'A' + 1);
  const Naming named = NameOf(path);
  // Windows' file systems go on writing to the volumes of a disk opened whole.
  if (named.Kind == Named::Disk)
    return std::string(1, letter) + ": " + Utf8Of(path) +
           ": is a disk, not a volume: give one of its volumes, as \\\\.\\X: or \\\\?\\Volume{...} (mountvol lists "
           "them)";
  if (named.Kind == Named::OtherDevice)
    return std::string(1, letter) + ": " + Utf8Of(path) +
           ": is not a volume volser serves: give it as \\\\.\\X: or \\\\?\\Volume{...} (mountvol lists them)";
  return MountDrive(
      letter,
      std::make_unique<VolumePlace>(index, named.Device, named.Kind == Named::Volume, named.Root, true, Utf8Of(path)),
      partition, Utf8Of(path));
}

void SettleChanges(DWORD milliseconds) {
  if (InterlockedExchange(&ChangeState, Closing) == Changing) WaitForSingleObject(ChangeEnded, milliseconds);
}
