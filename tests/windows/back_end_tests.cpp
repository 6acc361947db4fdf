// SPDX-License-Identifier: MIT
// The Windows back end on its own, run under Wine (or on Windows): the disk requests on real
// mkfs images with faults injected through the system-call table, every transfer on a device
// checked for alignment, and the console's key events. Cross-compiled, so it has a small
// harness of its own instead of GoogleTest.
//   back_end_tests.exe IMAGES-FOLDER DEVICE-LETTER [CASE]
// The folder holds fat32.img, exfat.img and ntfs.img, and device.img, a FAT16 image that the
// letter's device (\\.\X:) reaches; each case starts from copies of them. Without CASE every
// case runs; the cases that need a real Windows are run by name and skip under Wine (exit code
// 77). Where Windows' answers can be given by the table (the witness, a dismount granted, whether
// this is Wine), a case gives them and runs under Wine too.
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <winioctl.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/windows/console/console.h"
#include "platform/windows/disk/disk.h"
#include "platform/windows/process_end.h"
#include "platform/windows/system_calls.h"

namespace {

std::wstring Folder;
wchar_t Letter;
int Failures;
const char* Running;

void Expect(bool holds, const char* what, int line) {
  if (holds) return;
  ++Failures;
  printf("back_end_tests.cpp(%d): %s: expected %s (last failure: %s)\n", line, Running, what,
         LastDiskFailure().c_str());
}
#define EXPECT(condition) Expect((condition), #condition, __LINE__)

std::wstring Pristine(const wchar_t* name) { return Folder + L"\\" + name; }
std::wstring Work(const wchar_t* name) { return Folder + L"\\work-" + name; }

std::vector<uint8_t> Bytes(const std::wstring& path) {
  std::vector<uint8_t> bytes;
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return bytes;
  uint8_t block[65536];
  size_t got;
  while ((got = fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
  fclose(file);
  return bytes;
}

// A fresh copy of an image for one case; its pristine bytes are the answer to an undo.
std::wstring Fresh(const wchar_t* name) {
  const std::wstring path = Work(name);
  CopyFileW(Pristine(name).c_str(), path.c_str(), FALSE);
  return path;
}

// The device's image, made pristine again in place: the device link points at it.
void FreshDevice() { CopyFileW(Pristine(L"device.img").c_str(), (Folder + L"\\device-now.img").c_str(), FALSE); }
std::vector<uint8_t> DeviceBytes() { return Bytes(Folder + L"\\device-now.img"); }

// --- The fault seam ------------------------------------------------------------------------------
// Which call of a kind fails (1 the first), with which error; 0 for none.
struct Fault {
  int FailAt = 0;
  DWORD Error = ERROR_IO_DEVICE;
  int Calls = 0;
  bool Always = false;  // every call from FailAt on fails, not that one alone
  bool Due() {
    ++Calls;
    return FailAt != 0 && (Always ? Calls >= FailAt : Calls == FailAt);
  }
};
Fault WriteFault, FlushFault, ShortWrite, LockFault, DismountFault, OpenFault, DroppedWrite;
UINT TypeOfDrive;  // 0: Windows' own answer
struct Transfer {
  uint64_t Offset;
  DWORD Count;
  uintptr_t Buffer;
  bool Write;
};
std::vector<Transfer> Transfers;
std::vector<DWORD> Controls;

// Volumes as Windows serves them, each over a work image: a device name the back end may open,
// the root Windows reports its serial at, and the file system's own length, past which the file
// system refuses a transfer on a handle that has not asked for FSCTL_ALLOW_EXTENDED_DASD_IO.
// Locks, dismounts and unlocks are granted as Windows grants them on a volume no program uses.
struct FakeVolume {
  std::wstring Device, Root, Image;
  uint64_t FileSystemBytes;
  size_t SerialAt;  // where the serial Windows reports lies in the image
};
std::vector<FakeVolume> FakeVolumes;
struct FakeHandle {
  HANDLE Handle;
  const FakeVolume* Volume;
  bool ExtendedDasd;
};
std::vector<FakeHandle> FakeHandles;
struct Opening {
  std::wstring Path;
  DWORD Share, Flags;
};
std::vector<Opening> Openings;
std::vector<std::wstring> WitnessRoots;
// The folders mounted without a letter: a folder, with its trailing backslash, and its volume.
std::vector<std::pair<std::wstring, std::wstring>> MountFolders;
// What Windows reports under Wine's pretence: the table's UnderWine, and whether a dismount of
// the Wine drive is granted as Windows grants it on a locked volume.
bool ReportedUnderWine;
bool DismountGranted;
// The clock the lock's pauses move, and until when another program holds the volume.
DWORD PausedFor, VolumeHeldUntil;

FakeHandle* FakeOf(HANDLE handle) {
  for (FakeHandle& fake : FakeHandles)
    if (fake.Handle == handle) return &fake;
  return nullptr;
}
bool SameName(const std::wstring& one, const std::wstring& other) { return lstrcmpiW(one.c_str(), other.c_str()) == 0; }

// A transfer on a fake volume past its file system's length without extended DASD I/O.
bool RefusedPastTheFileSystem(HANDLE handle, DWORD count, uint64_t offset) {
  const FakeHandle* fake = FakeOf(handle);
  if (fake == nullptr || fake->ExtendedDasd || offset + count <= fake->Volume->FileSystemBytes) return false;
  SetLastError(ERROR_SECTOR_NOT_FOUND);
  return true;
}

// The read cut short: the one at this offset, the nth there (1 the first), reads nothing and
// says so, as a medium cut short under it does.
struct ShortRead {
  uint64_t Offset = 0;
  int Occurrence = 0;  // 0 for none
  int Seen = 0;
} CutShort;

BOOL FaultyReadAt(HANDLE handle, void* buffer, DWORD count, uint64_t offset, DWORD* done) {
  Transfers.push_back({offset, count, reinterpret_cast<uintptr_t>(buffer), false});
  if (RefusedPastTheFileSystem(handle, count, offset)) return FALSE;
  if (CutShort.Occurrence != 0 && offset == CutShort.Offset && ++CutShort.Seen == CutShort.Occurrence) {
    *done = 0;
    return TRUE;
  }
  const BOOL read = RealWindowsCalls.ReadAt(handle, buffer, count, offset, done);
  return read;
}
// The console's close (or logoff, or shutdown) arriving at the change's first write, its handler
// on a thread of its own as Windows runs it; whether the handler returned, which ends the
// process, before the change was over.
DWORD ClosingAtFirstWrite;
HANDLE ClosingHandler;
bool HandlerEndedMidChange;
DWORD WINAPI RunHandler(void* event) {
  OnConsoleControl(static_cast<DWORD>(reinterpret_cast<uintptr_t>(event)));
  return 0;
}
void CloseTheConsoleMidChange() {
  if (ClosingAtFirstWrite == 0) return;
  if (ClosingHandler == nullptr) {
    ClosingHandler =
        CreateThread(nullptr, 0, RunHandler, reinterpret_cast<void*>(uintptr_t{ClosingAtFirstWrite}), 0, nullptr);
    while (BreakRequested == 0) Sleep(1);
    // Time enough for a handler that does not wait to have returned.
    HandlerEndedMidChange = WaitForSingleObject(ClosingHandler, 500) == WAIT_OBJECT_0;
    return;
  }
  HandlerEndedMidChange = HandlerEndedMidChange || WaitForSingleObject(ClosingHandler, 0) == WAIT_OBJECT_0;
}

BOOL FaultyWriteAt(HANDLE handle, const void* buffer, DWORD count, uint64_t offset, DWORD* done) {
  Transfers.push_back({offset, count, reinterpret_cast<uintptr_t>(buffer), true});
  CloseTheConsoleMidChange();
  if (RefusedPastTheFileSystem(handle, count, offset)) return FALSE;
  if (WriteFault.Due()) {
    SetLastError(WriteFault.Error);
    return FALSE;
  }
  if (ShortWrite.Due()) {
    *done = 0;
    return TRUE;
  }
  if (DroppedWrite.Due()) {
    *done = count;
    return TRUE;
  }
  return RealWindowsCalls.WriteAt(handle, buffer, count, offset, done);
}
BOOL FaultyFlush(HANDLE handle) {
  if (FlushFault.Due()) {
    SetLastError(FlushFault.Error);
    return FALSE;
  }
  return RealWindowsCalls.Flush(handle);
}
BOOL FaultyControl(HANDLE handle, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes, DWORD* returned) {
  Controls.push_back(code);
  Fault* fault = code == FSCTL_LOCK_VOLUME ? &LockFault : code == FSCTL_DISMOUNT_VOLUME ? &DismountFault : nullptr;
  if (fault != nullptr && fault->Due()) {
    SetLastError(fault->Error);
    return FALSE;
  }
  if (code == FSCTL_LOCK_VOLUME && PausedFor < VolumeHeldUntil) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  FakeHandle* fake = FakeOf(handle);
  const bool volumeRequest = code == FSCTL_LOCK_VOLUME || code == FSCTL_DISMOUNT_VOLUME ||
                             code == FSCTL_UNLOCK_VOLUME || code == FSCTL_ALLOW_EXTENDED_DASD_IO;
  if (fake != nullptr || (code == FSCTL_DISMOUNT_VOLUME && DismountGranted)) {
    if (!volumeRequest) {
      SetLastError(ERROR_INVALID_FUNCTION);  // no geometry: the image file's size stands
      return FALSE;
    }
    if (fake != nullptr && code == FSCTL_ALLOW_EXTENDED_DASD_IO) fake->ExtendedDasd = true;
    *returned = 0;
    return TRUE;
  }
  return RealWindowsCalls.Control(handle, code, in, inBytes, out, outBytes, returned);
}
HANDLE FaultyOpen(const wchar_t* path, DWORD access, DWORD share, DWORD flags) {
  Openings.push_back({path, share, flags});
  if (OpenFault.Due()) {
    SetLastError(OpenFault.Error);
    return INVALID_HANDLE_VALUE;
  }
  for (const FakeVolume& volume : FakeVolumes) {
    if (!SameName(path, volume.Device)) continue;
    const HANDLE handle =
        RealWindowsCalls.Open(volume.Image.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, flags);
    if (handle != INVALID_HANDLE_VALUE) FakeHandles.push_back({handle, &volume, false});
    return handle;
  }
  return RealWindowsCalls.Open(path, access, share, flags);
}
BOOL FakeClose(HANDLE handle) {
  for (size_t at = 0; at < FakeHandles.size(); ++at)
    if (FakeHandles[at].Handle == handle) FakeHandles.erase(FakeHandles.begin() + at);
  return RealWindowsCalls.Close(handle);
}
// Windows reads the serial of a fake volume from its image; of any other root, its own answer.
BOOL WitnessedSerial(const wchar_t* root, DWORD* serial) {
  WitnessRoots.push_back(root);
  for (const FakeVolume& volume : FakeVolumes) {
    if (!SameName(root, volume.Root)) continue;
    const std::vector<uint8_t> image = Bytes(volume.Image);
    if (image.size() < volume.SerialAt + 4) return FALSE;
    memcpy(serial, image.data() + volume.SerialAt, 4);
    return TRUE;
  }
  return RealWindowsCalls.VolumeSerial(root, serial);
}
BOOL FakeVolumeOfFolder(const wchar_t* folder, wchar_t* volume, DWORD size) {
  for (const auto& [mounted, name] : MountFolders) {
    if (!SameName(folder, mounted) || name.size() >= size) continue;
    lstrcpyW(volume, name.c_str());
    return TRUE;
  }
  return RealWindowsCalls.VolumeOfFolder(folder, volume, size);
}
BOOL ReportsUnderWine() { return ReportedUnderWine; }
// Ctrl-C pressed once the clock reaches BreakAt (0: never).
DWORD BreakAt;
void PauseOnTheClock(DWORD milliseconds) {
  PausedFor += milliseconds;
  if (BreakAt != 0 && PausedFor >= BreakAt) InterlockedExchange(&BreakRequested, 1);
}
UINT FaultyDriveType(const wchar_t* root) { return TypeOfDrive != 0 ? TypeOfDrive : RealWindowsCalls.DriveType(root); }
// The device's letter is the machine's whatever Wine lists.
DWORD WithDeviceLetter() { return RealWindowsCalls.LogicalDrives() | 1u << (Letter - L'A'); }

void NewMachine() {
  UnmapAllDrives();
  WriteFault = FlushFault = ShortWrite = LockFault = DismountFault = OpenFault = DroppedWrite = Fault{};
  CutShort = ShortRead{};
  TypeOfDrive = 0;
  InterlockedExchange(&BreakRequested, 0);
  ClosingAtFirstWrite = 0;
  if (ClosingHandler != nullptr) CloseHandle(ClosingHandler);
  ClosingHandler = nullptr;
  HandlerEndedMidChange = false;
  Transfers.clear();
  Controls.clear();
  FakeVolumes.clear();
  FakeHandles.clear();
  Openings.clear();
  WitnessRoots.clear();
  MountFolders.clear();
  ReportedUnderWine = RealWindowsCalls.UnderWine();
  DismountGranted = false;
  PausedFor = VolumeHeldUntil = BreakAt = 0;
  Win = RealWindowsCalls;
  Win.Close = FakeClose;
  Win.VolumeSerial = WitnessedSerial;
  Win.VolumeOfFolder = FakeVolumeOfFolder;
  Win.UnderWine = ReportsUnderWine;
  Win.Pause = PauseOnTheClock;
  Win.ReadAt = FaultyReadAt;
  Win.WriteAt = FaultyWriteAt;
  Win.Flush = FaultyFlush;
  Win.Control = FaultyControl;
  Win.Open = FaultyOpen;
  Win.DriveType = FaultyDriveType;
  Win.LogicalDrives = WithDeviceLetter;
}

const uint8_t NewSerial[4] = {0x11, 0x22, 0x33, 0x44};

// Read the drive, then ask for the change as the conversation does: the record as read, the new
// serial in it.
bool Change(DriveNumberType drive) {
  MediaIdRecord record;
  if (!GetMediaId(drive, record)) return false;
  memcpy(record.SerialNumber, NewSerial, 4);
  return SetDiskSerial(drive, record);
}

bool ReadsNewSerial(DriveNumberType drive) {
  MediaIdRecord record;
  return GetMediaId(drive, record) && memcmp(record.SerialNumber, NewSerial, 4) == 0;
}

bool Says(const char* text) { return LastDiskFailure().find(text) != std::string::npos; }

bool SerialsAre(const std::vector<uint8_t>& image, std::initializer_list<size_t> places, const uint8_t serial[4]) {
  for (size_t at : places)
    if (image.size() < at + 4 || memcmp(image.data() + at, serial, 4) != 0) return false;
  return true;
}

// --- The cases -----------------------------------------------------------------------------------
const wchar_t* const Images[] = {L"fat32.img", L"exfat.img", L"ntfs.img"};

// Every write of a change failing in turn, then every flush: the answer is "not changed", the
// reason names the write, and the undo leaves the image byte for byte as it was.
void EachWriteAndFlushFailingLeavesTheVolumeAsItWas() {
  for (const wchar_t* image : Images) {
    for (Fault* fault : {&WriteFault, &FlushFault, &ShortWrite}) {
      for (int failAt = 1; failAt <= 6; ++failAt) {
        NewMachine();
        const std::wstring path = Fresh(image);
        EXPECT(MapDrive('C', path, 0).empty());
        fault->FailAt = failAt;
        const bool changed = Change(3);
        if (fault->Calls < failAt) {
          EXPECT(changed);  // this many writes or flushes were not needed
          break;
        }
        EXPECT(!changed);
        EXPECT(Says(fault == &FlushFault ? "cannot flush" : "cannot write"));
        EXPECT(Bytes(path) == Bytes(Pristine(image)));
      }
    }
  }
}

// Every read a change makes, found by a dry run, cut short in turn, the read-backs among them: the
// answer is "not changed" with a short read for its reason (a write's own read of the unit it
// writes part of fails that write), and the image is as it was. A read that comes back short is
// never taken for a copy that is not there.
void EveryReadCutShortIsAFailure() {
  for (const wchar_t* image : Images) {
    NewMachine();
    std::wstring path = Fresh(image);
    EXPECT(MapDrive('C', path, 0).empty());
    Transfers.clear();
    EXPECT(Change(3));
    struct Read {
      uint64_t Offset;
      int Occurrence;
      bool OfAWrite;  // the unit a write then writes
    };
    std::vector<Read> reads;
    for (size_t at = 0; at < Transfers.size(); ++at) {
      if (Transfers[at].Write) continue;
      int occurrence = 1;
      for (size_t before = 0; before < at; ++before)
        occurrence += !Transfers[before].Write && Transfers[before].Offset == Transfers[at].Offset;
      const bool ofAWrite =
          at + 1 < Transfers.size() && Transfers[at + 1].Write && Transfers[at + 1].Offset == Transfers[at].Offset;
      reads.push_back({Transfers[at].Offset, occurrence, ofAWrite});
    }
    EXPECT(reads.size() >= 3);
    for (const auto& [offset, occurrence, ofAWrite] : reads) {
      NewMachine();
      path = Fresh(image);
      EXPECT(MapDrive('C', path, 0).empty());
      CutShort.Offset = offset;
      CutShort.Occurrence = occurrence;
      EXPECT(!Change(3));
      EXPECT(CutShort.Seen >= occurrence);
      EXPECT(Says(ofAWrite ? "cannot write" : ": short read"));
      EXPECT(Bytes(path) == Bytes(Pristine(image)));
    }
  }
}

// A medium that acknowledges a write it does not keep: the read-back finds the old bytes, the
// answer is "not changed", and the volume is as it was.
void AWriteTheMediumDropsIsNotVerified() {
  for (const wchar_t* image : Images) {
    NewMachine();
    const std::wstring path = Fresh(image);
    EXPECT(MapDrive('C', path, 0).empty());
    DroppedWrite.FailAt = 1;
    EXPECT(!Change(3));
    EXPECT(Says("not verified"));
    EXPECT(Bytes(path) == Bytes(Pristine(image)));
  }
}

// The device the letter's \\.\X: opens: locked and dismounted before the first write, every
// transfer whole sectors at sector offsets into sector-aligned buffers, unlocked at the end.
void TheDeviceIsLockedAndEveryTransferAligned() {
  NewMachine();
  FreshDevice();
  const DriveNumberType drive = static_cast<DriveNumberType>(Letter - L'A' + 1);
  EXPECT(Change(drive));
  EXPECT(ReadsNewSerial(drive));
  bool aligned = !Transfers.empty();
  for (const Transfer& transfer : Transfers)
    aligned = aligned && transfer.Offset % 512 == 0 && transfer.Count % 512 == 0 && transfer.Buffer % 512 == 0;
  EXPECT(aligned);
  const std::vector<DWORD> order = {FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, FSCTL_UNLOCK_VOLUME};
  std::vector<DWORD> volumeControls;
  for (DWORD code : Controls)
    if (code == FSCTL_LOCK_VOLUME || code == FSCTL_DISMOUNT_VOLUME || code == FSCTL_UNLOCK_VOLUME)
      volumeControls.push_back(code);
  EXPECT(volumeControls == order);
  const std::vector<uint8_t> before = Bytes(Pristine(L"device.img")), after = DeviceBytes();
  size_t differing = 0;
  for (size_t at = 0; at < before.size() && at < after.size(); ++at) differing += before[at] != after[at];
  EXPECT(differing == 4 && memcmp(after.data() + 0x27, NewSerial, 4) == 0);
}

// A lock Windows refuses (open files, the system volume) and a dismount it refuses: the change is
// refused with the reason, and nothing is written.
void ALockOrDismountRefusedWritesNothing() {
  for (Fault* fault : {&LockFault, &DismountFault}) {
    NewMachine();
    FreshDevice();
    fault->FailAt = 1;
    fault->Always = true;
    fault->Error = ERROR_ACCESS_DENIED;
    EXPECT(!Change(static_cast<DriveNumberType>(Letter - L'A' + 1)));
    EXPECT(Says(fault == &LockFault ? "is in use: close the programs using it" : "cannot dismount the volume"));
    bool wrote = false;
    for (const Transfer& transfer : Transfers) wrote = wrote || transfer.Write;
    EXPECT(!wrote);
    EXPECT(DeviceBytes() == Bytes(Pristine(L"device.img")));
  }
}

// Access denied on a volume: the reason says what to do.
void AccessDeniedSaysToElevate() {
  NewMachine();
  FreshDevice();
  OpenFault.FailAt = 1;
  OpenFault.Error = ERROR_ACCESS_DENIED;
  MediaIdRecord record;
  EXPECT(!GetMediaId(static_cast<DriveNumberType>(Letter - L'A' + 1), record));
  EXPECT(Says("run it from an elevated prompt"));
}

// Network and CD drives are not served: the empty serial, and the drive never opened.
void NetworkAndCdDrivesAreNotServed() {
  for (UINT type : {static_cast<UINT>(DRIVE_REMOTE), static_cast<UINT>(DRIVE_CDROM)}) {
    NewMachine();
    TypeOfDrive = type;
    OpenFault.FailAt = 1;  // counts the opens
    MediaIdRecord record;
    EXPECT(!GetMediaId(static_cast<DriveNumberType>(Letter - L'A' + 1), record));
    EXPECT(OpenFault.Calls == 0);
    EXPECT(Says(type == DRIVE_REMOTE ? "network drive" : "CD or DVD"));
  }
}

// Another program writing to a mounted image: the change is refused, nothing written.
void AnImageOpenForWritingElsewhereIsRefused() {
  NewMachine();
  const std::wstring path = Fresh(L"fat32.img");
  EXPECT(MapDrive('C', path, 0).empty());
  const HANDLE other = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT(other != INVALID_HANDLE_VALUE);
  EXPECT(!Change(3));
  EXPECT(Says("is in use"));
  CloseHandle(other);
  EXPECT(Bytes(path) == Bytes(Pristine(L"fat32.img")));
}

// The console closed, the user logging off or the machine shutting down while a change runs:
// the process ends once the handler returns, so the handler waits for the change to finish, and
// the volume is left with the new serial in every copy, never between them.
void ClosingTheConsoleWaitsForTheChangeInProgress() {
  for (DWORD event : {static_cast<DWORD>(CTRL_CLOSE_EVENT), static_cast<DWORD>(CTRL_LOGOFF_EVENT),
                      static_cast<DWORD>(CTRL_SHUTDOWN_EVENT)}) {
    NewMachine();
    const std::wstring path = Fresh(L"fat32.img");
    EXPECT(MapDrive('C', path, 0).empty());
    ClosingAtFirstWrite = event;
    EXPECT(Change(3));
    EXPECT(ClosingHandler != nullptr);
    EXPECT(!HandlerEndedMidChange);
    EXPECT(ClosingHandler != nullptr && WaitForSingleObject(ClosingHandler, 10000) == WAIT_OBJECT_0);
    const std::vector<uint8_t> after = Bytes(path);
    EXPECT(after.size() > 6 * 512 + 0x47 && memcmp(after.data() + 0x43, NewSerial, 4) == 0 &&
           memcmp(after.data() + 6 * 512 + 0x43, NewSerial, 4) == 0);
  }
}

// Once the console is closing, its handler returns at once when no change runs, and no change
// begins after it: nothing is written.
void NoChangeBeginsOnceTheConsoleIsClosing() {
  NewMachine();
  const std::wstring path = Fresh(L"fat32.img");
  EXPECT(MapDrive('C', path, 0).empty());
  MediaIdRecord record;
  EXPECT(GetMediaId(3, record));
  const HANDLE handler =
      CreateThread(nullptr, 0, RunHandler, reinterpret_cast<void*>(uintptr_t{CTRL_CLOSE_EVENT}), 0, nullptr);
  EXPECT(WaitForSingleObject(handler, 10000) == WAIT_OBJECT_0);
  CloseHandle(handler);
  memcpy(record.SerialNumber, NewSerial, 4);
  EXPECT(!SetDiskSerial(3, record));
  bool wrote = false;
  for (const Transfer& transfer : Transfers) wrote = wrote || transfer.Write;
  EXPECT(!wrote);
  EXPECT(Bytes(path) == Bytes(Pristine(L"fat32.img")));
}

KEY_EVENT_RECORD Event(WORD virtualKey, WORD scanCode, wchar_t character, DWORD state = 0, BOOL down = TRUE) {
  KEY_EVENT_RECORD event = {};
  event.bKeyDown = down;
  event.wRepeatCount = 1;
  event.wVirtualKeyCode = virtualKey;
  event.wVirtualScanCode = scanCode;
  event.uChar.UnicodeChar = character;
  event.dwControlKeyState = state;
  return event;
}

// Key events as the PC's keystrokes: characters as their code page 437 codes, keys without one
// as 0 and the PC's scan code, and events that are no key dropped.
void KeyEventsAreThePcsKeystrokes() {
  struct Case {
    KEY_EVENT_RECORD Event;
    bool IsKey;
    unsigned char Character, ScanCode;
  };
  const Case cases[] = {
      {Event('A', 0x1E, L'a'), true, 'a', 0},
      {Event('A', 0x1E, L'a', 0, FALSE), false, 0, 0},         // key up
      {Event(VK_SHIFT, 0x2A, 0, SHIFT_PRESSED), false, 0, 0},  // a modifier alone
      {Event(VK_ESCAPE, 0x01, 0), true, 27, 0},                // Wine's Escape, without its character
      {Event(VK_ESCAPE, 0x01, 27), true, 27, 0},
      {Event(VK_RETURN, 0x1C, 13), true, 13, 0},
      {Event(VK_F1, 0x3B, 0), true, 0, 0x3B},
      {Event(VK_F6, 0x40, 0, SHIFT_PRESSED), true, 0, 0x59},
      {Event(VK_F12, 0x58, 0, LEFT_CTRL_PRESSED), true, 0, 0x8A},
      {Event(VK_UP, 0x48, 0, ENHANCED_KEY), true, 0, 0x48},
      {Event(VK_LEFT, 0x4B, 0, LEFT_ALT_PRESSED | ENHANCED_KEY), true, 0, 0x9B},
      {Event('X', 0x2D, L'x', LEFT_ALT_PRESSED), true, 0, 0x2D},
      {Event('Q', 0x10, L'@', LEFT_CTRL_PRESSED | RIGHT_ALT_PRESSED), true, '@', 0},  // AltGr types
      {Event(VK_TAB, 0x0F, 9, SHIFT_PRESSED), true, 0, 0x0F},
      {Event('2', 0x03, 0, LEFT_CTRL_PRESSED), true, 0, 0x03},
      {Event(0, 0, 0x00E9), true, 0x82, 0},  // é
      {Event(0, 0, 0x2592), true, 0xB1, 0},  // ▒
      {Event(0, 0, 0x20AC), false, 0, 0},    // € has no code page 437 code
      {Event(0, 0, 0xD83D), false, 0, 0},    // half of a character past the BMP
      {Event(VK_DELETE, 0x53, 0, ENHANCED_KEY), true, 0, 0x53},
  };
  for (const Case& test : cases) {
    KeyStroke key = {0xFF, 0xFF};
    const bool isKey = KeyOf(test.Event, key);
    EXPECT(isKey == test.IsKey);
    if (isKey && test.IsKey) EXPECT(key.Character == test.Character && key.ScanCode == test.ScanCode);
    if (isKey != test.IsKey || (isKey && (key.Character != test.Character || key.ScanCode != test.ScanCode)))
      printf("  key vk=%02X char=%04X state=%lX gave %d %02X %02X\n", test.Event.wVirtualKeyCode,
             test.Event.uChar.UnicodeChar, test.Event.dwControlKeyState, isKey, key.Character, key.ScanCode);
  }
}

// --- Volumes by every name, the bounds of a file system, a lock held for a moment ---------------
// A fake volume over a fresh copy of an image, as Windows would serve it (see FakeVolume).
void AddFakeVolume(const std::wstring& device, const std::wstring& root, const wchar_t* image) {
  const std::wstring path = Fresh(image);
  const std::vector<uint8_t> bytes = Bytes(path);
  uint64_t fileSystemBytes = bytes.size();
  size_t serialAt = 0x43;  // FAT32
  if (bytes.size() > 0x30 && memcmp(bytes.data() + 3, "NTFS    ", 8) == 0) {
    // NTFS's length is its sector count, one sector short of the volume: the copy lies past it.
    uint64_t sectors = 0;
    uint16_t sectorBytes = 0;
    memcpy(&sectors, bytes.data() + 0x28, 8);
    memcpy(&sectorBytes, bytes.data() + 0x0B, 2);
    fileSystemBytes = sectors * sectorBytes;
    serialAt = 0x48;
  }
  FakeVolumes.push_back({device, root, path, fileSystemBytes, serialAt});
}

std::vector<DWORD> VolumeControls() {
  std::vector<DWORD> volumeControls;
  for (DWORD code : Controls)
    if (code == FSCTL_LOCK_VOLUME || code == FSCTL_DISMOUNT_VOLUME || code == FSCTL_UNLOCK_VOLUME)
      volumeControls.push_back(code);
  return volumeControls;
}

bool WroteAnything() {
  for (const Transfer& transfer : Transfers)
    if (transfer.Write) return true;
  return false;
}

// A volume given by --drive by any of its names, or by the folder it is mounted in: opened as a
// volume (shared, unbuffered) every time, locked, dismounted and unlocked around the change, and
// the new serial witnessed by Windows at the volume's root, as for the machine's own letters.
void EveryNameOfAVolumeGetsTheWholeSequence() {
  const std::wstring guid = L"Volume{5a6b7c8d-0000-4000-8000-0000000000e1}";
  struct Case {
    std::wstring Given, Opened, Root;
  };
  const Case cases[] = {
      {L"\\\\.\\N:", L"\\\\.\\N:", L"N:\\"},
      {L"\\\\?\\N:", L"\\\\?\\N:", L"N:\\"},
      {L"\\\\.\\" + guid, L"\\\\.\\" + guid, L"\\\\?\\" + guid + L"\\"},
      {L"\\\\?\\" + guid, L"\\\\?\\" + guid, L"\\\\?\\" + guid + L"\\"},
      {L"\\\\?\\" + guid + L"\\", L"\\\\?\\" + guid, L"\\\\?\\" + guid + L"\\"},  // as mountvol prints it
      {L"C:\\mnt\\stick", L"\\\\?\\" + guid, L"\\\\?\\" + guid + L"\\"},          // a mount folder
      {L"C:\\mnt\\stick\\", L"\\\\?\\" + guid, L"\\\\?\\" + guid + L"\\"},
  };
  for (const Case& test : cases) {
    const int before = Failures;
    NewMachine();
    ReportedUnderWine = false;
    AddFakeVolume(test.Opened, test.Root, L"fat32.img");
    MountFolders = {{L"C:\\mnt\\stick\\", L"\\\\?\\" + guid + L"\\"}};
    EXPECT(MapDrive('C', test.Given, 0).empty());
    EXPECT(Change(3));
    bool asVolume = !Openings.empty();
    for (const Opening& opening : Openings)
      asVolume = asVolume && SameName(opening.Path, test.Opened) &&
                 opening.Share == (FILE_SHARE_READ | FILE_SHARE_WRITE) && (opening.Flags & FILE_FLAG_NO_BUFFERING) != 0;
    EXPECT(asVolume);
    EXPECT(VolumeControls() == std::vector<DWORD>({FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, FSCTL_UNLOCK_VOLUME}));
    EXPECT(WitnessRoots.size() == 1 && SameName(WitnessRoots[0], test.Root));
    EXPECT(SerialsAre(Bytes(FakeVolumes[0].Image), {0x43, 6 * 512 + 0x43}, NewSerial));
    if (Failures != before) printf("  given %s\n", Utf8Of(test.Given).c_str());
  }
}

// A whole disk is not a volume: Windows' file systems on it would go on writing. Refused before
// it is opened, with the names to give instead.
void ADiskIsRefusedNamingTheVolumeToGive() {
  for (const wchar_t* disk : {L"\\\\.\\PhysicalDrive1", L"\\\\?\\PhysicalDrive0", L"\\\\.\\physicaldrive2\\"}) {
    const int before = Failures;
    NewMachine();
    const std::string reason = MapDrive('C', disk, 0);
    EXPECT(reason == "C: " + Utf8Of(disk) +
                         ": is a disk, not a volume: give one of its volumes, as \\\\.\\X: or \\\\?\\Volume{...} "
                         "(mountvol lists them)");
    EXPECT(Openings.empty());
    if (Failures != before) printf("  said %s\n", reason.c_str());
  }
}

// NTFS keeps its boot sector's copy in the volume's last sector, past the file system's own
// length, where Windows' NTFS refuses a transfer unless the handle asked for extended DASD I/O:
// asked for after the lock, the change reaches both copies.
void TheNtfsCopyPastTheFileSystemIsReached() {
  NewMachine();
  ReportedUnderWine = false;
  AddFakeVolume(L"\\\\.\\N:", L"N:\\", L"ntfs.img");
  const std::vector<uint8_t> before = Bytes(FakeVolumes[0].Image);
  EXPECT(FakeVolumes[0].FileSystemBytes < before.size());
  EXPECT(MapDrive('C', L"\\\\.\\N:", 0).empty());
  EXPECT(Change(3));
  EXPECT(SerialsAre(Bytes(FakeVolumes[0].Image), {0x48, before.size() - 512 + 0x48}, NewSerial));
  size_t lock = Controls.size(), extended = Controls.size();
  for (size_t at = 0; at < Controls.size(); ++at) {
    if (Controls[at] == FSCTL_LOCK_VOLUME && lock == Controls.size()) lock = at;
    if (Controls[at] == FSCTL_ALLOW_EXTENDED_DASD_IO && lock < at && extended == Controls.size()) extended = at;
  }
  EXPECT(lock < Controls.size() && extended < Controls.size());
}

// Explorer, AutoPlay or a virus scanner holding a drive that has just arrived for a moment: the
// lock is tried again while it is held, for a few seconds, then the change is refused naming what
// to close, with nothing written; Ctrl-C ends the wait. The pauses between the tries run on the
// table's clock.
void ALockHeldForAMomentIsWaitedFor() {
  struct Case {
    DWORD HeldFor;       // by the other program, in milliseconds of the table's clock
    DWORD BreakAt;       // Ctrl-C then, 0 for none
    const char* Reason;  // nullptr: changed
  };
  const Case cases[] = {
      {1200, 0, nullptr},
      {INFINITE, 0, "is in use: close the programs using it, Explorer windows on it among them"},
      {INFINITE, 750, "broken off while waiting for the volume's lock"},
  };
  for (const Case& test : cases) {
    NewMachine();
    ReportedUnderWine = false;
    AddFakeVolume(L"\\\\.\\N:", L"N:\\", L"fat32.img");
    EXPECT(MapDrive('C', L"\\\\.\\N:", 0).empty());
    VolumeHeldUntil = test.HeldFor;
    BreakAt = test.BreakAt;
    EXPECT(Change(3) == (test.Reason == nullptr));
    const std::vector<uint8_t> after = Bytes(FakeVolumes[0].Image);
    if (test.Reason == nullptr) {
      EXPECT(PausedFor >= test.HeldFor);
      EXPECT(SerialsAre(after, {0x43, 6 * 512 + 0x43}, NewSerial));
      continue;
    }
    EXPECT(test.BreakAt != 0 ? PausedFor < 1000 : PausedFor >= 2000 && PausedFor <= 10000);
    EXPECT(Says(test.Reason));
    EXPECT(!WroteAnything());
    EXPECT(after == Bytes(Pristine(L"fat32.img")));
  }
}

// --- What Wine cannot show: run on Windows, skipped under Wine by name ----------------------------
// A file open on the volume: Windows refuses the lock, and the change with it.
void LockRefusedWhileAFileIsOpen() {
  NewMachine();
  FreshDevice();
  const std::wstring file = std::wstring(1, Letter) + L":\\volser-open-file.txt";
  const HANDLE open = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  EXPECT(open != INVALID_HANDLE_VALUE);
  EXPECT(!Change(static_cast<DriveNumberType>(Letter - L'A' + 1)));
  EXPECT(Says("is in use: close the programs using it"));
  CloseHandle(open);
}

// The dismount Windows grants on a locked volume, with no error to step over.
void DismountGrantedOnTheLockedVolume() {
  NewMachine();
  FreshDevice();
  EXPECT(Change(static_cast<DriveNumberType>(Letter - L'A' + 1)));
  bool dismounted = false;
  for (DWORD code : Controls) dismounted = dismounted || code == FSCTL_DISMOUNT_VOLUME;
  EXPECT(dismounted);
}

// After the change, GetVolumeInformationW on X:\ reports the new serial.
void WindowsReportsTheNewSerialAfterTheChange() {
  NewMachine();
  FreshDevice();
  EXPECT(Change(static_cast<DriveNumberType>(Letter - L'A' + 1)));
  DWORD serial = 0;
  const std::wstring root = std::wstring(1, Letter) + L":\\";
  EXPECT(GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT(serial == 0x44332211u);
}

// Windows not seeing the change after the unlock (it still reports the old serial: a volume it
// serves from another copy, or has not mounted afresh; or it cannot read the serial at all): the
// change is not witnessed, so the answer is "not changed", and the medium must say the same: the
// old serial back in every copy, as after any other failure. On the machine's own letter, with
// Windows' answers from the table: the witness's, and the dismount Windows grants.
BOOL StaleVolumeSerial(const wchar_t*, DWORD* serial) {
  *serial = 0x5A6B7C8Du;  // the device image's serial before the change
  return TRUE;
}
BOOL UnreadableVolumeSerial(const wchar_t*, DWORD*) {
  SetLastError(ERROR_UNRECOGNIZED_VOLUME);
  return FALSE;
}
BOOL SerialOnTheDevice(const wchar_t*, DWORD* serial) {
  const std::vector<uint8_t> image = DeviceBytes();
  if (image.size() < 0x27 + 4) return FALSE;
  memcpy(serial, image.data() + 0x27, 4);
  return TRUE;
}
void AnUnwitnessedChangeIsPutBack() {
  struct Case {
    BOOL (*Witness)(const wchar_t*, DWORD*);
    const char* Reason;  // nullptr: witnessed, changed
  };
  const Case cases[] = {
      {StaleVolumeSerial, "not verified: Windows still reports another serial for the volume; the old serial is back"},
      {UnreadableVolumeSerial,
       "not verified: Windows cannot read the volume's serial after the change; the old serial is back"},
      {SerialOnTheDevice, nullptr},
  };
  for (const Case& test : cases) {
    NewMachine();
    FreshDevice();
    ReportedUnderWine = false;
    DismountGranted = true;
    Win.VolumeSerial = test.Witness;
    const DriveNumberType drive = static_cast<DriveNumberType>(Letter - L'A' + 1);
    EXPECT(Change(drive) == (test.Reason == nullptr));
    if (test.Reason != nullptr) {
      EXPECT(Says(test.Reason));
      EXPECT(DeviceBytes() == Bytes(Pristine(L"device.img")));
    } else {
      EXPECT(SerialsAre(DeviceBytes(), {0x27}, NewSerial));
    }
  }
}

// The serial of a FAT32 image, in its boot sector and the backup in sector 6, written behind the
// back end as another writer would: a drive that holds another serial than the one just set.
void WriteSerialBehind(const std::wstring& path, const uint8_t serial[4]) {
  FILE* file = _wfopen(path.c_str(), L"r+b");
  EXPECT(file != nullptr);
  if (file == nullptr) return;
  for (const long at : {0x43L, 6 * 512 + 0x43L})
    EXPECT(fseek(file, at, SEEK_SET) == 0 && fwrite(serial, 1, 4, file) == 4);
  fclose(file);
}

// Where the drive holds neither the serial it held before the change nor the one handed to it,
// the old one handed back included, the reason line says what it holds now.
void AnotherSerialHeldIsNamedInTheReason() {
  for (const bool oldSerialTakes : {true, false}) {
    NewMachine();
    const std::wstring path = Fresh(L"fat32.img");
    EXPECT(MapDrive('C', path, 0).empty());
    MediaIdRecord shown, record;
    EXPECT(GetMediaId(3, shown));
    char old[9];
    snprintf(old, sizeof old, "%02X%02X%02X%02X", shown.SerialNumber[3], shown.SerialNumber[2], shown.SerialNumber[1],
             shown.SerialNumber[0]);
    EXPECT(Change(3));
    const uint8_t first[4] = {0x34, 0x12, 0, 0}, second[4] = {0x78, 0x56, 0, 0};
    WriteSerialBehind(path, first);
    EXPECT(GetMediaId(3, record) && memcmp(record.SerialNumber, first, 4) == 0);
    EXPECT(SetDiskSerial(3, shown));
    if (!oldSerialTakes) WriteSerialBehind(path, second);
    EXPECT(GetMediaId(3, record));
    // The read-back after the change says why, as on Linux; what the drive holds now is named
    // where it is not the old serial either.
    const std::string why = "C: not verified: the volume no longer reads back the new serial";
    if (oldSerialTakes) {
      EXPECT(memcmp(record.SerialNumber, shown.SerialNumber, 4) == 0);
      EXPECT(LastDiskFailure() == why);
    } else {
      EXPECT(LastDiskFailure() == why + "; the drive now holds 00005678, not its old serial " + old);
    }
  }
}

struct NamedCase {
  const char* Name;
  void (*Run)();
  // Why Wine cannot show it; nullptr for a case that runs everywhere.
  const char* NotUnderWine;
};
const NamedCase Cases[] = {
    {"EachWriteAndFlushFailingLeavesTheVolumeAsItWas", EachWriteAndFlushFailingLeavesTheVolumeAsItWas, nullptr},
    {"AWriteTheMediumDropsIsNotVerified", AWriteTheMediumDropsIsNotVerified, nullptr},
    {"EveryReadCutShortIsAFailure", EveryReadCutShortIsAFailure, nullptr},
    {"TheDeviceIsLockedAndEveryTransferAligned", TheDeviceIsLockedAndEveryTransferAligned, nullptr},
    {"ALockOrDismountRefusedWritesNothing", ALockOrDismountRefusedWritesNothing, nullptr},
    {"AccessDeniedSaysToElevate", AccessDeniedSaysToElevate, nullptr},
    {"NetworkAndCdDrivesAreNotServed", NetworkAndCdDrivesAreNotServed, nullptr},
    {"AnImageOpenForWritingElsewhereIsRefused", AnImageOpenForWritingElsewhereIsRefused, nullptr},
    {"KeyEventsAreThePcsKeystrokes", KeyEventsAreThePcsKeystrokes, nullptr},
    {"ClosingTheConsoleWaitsForTheChangeInProgress", ClosingTheConsoleWaitsForTheChangeInProgress, nullptr},
    {"NoChangeBeginsOnceTheConsoleIsClosing", NoChangeBeginsOnceTheConsoleIsClosing, nullptr},
    {"AnUnwitnessedChangeIsPutBack", AnUnwitnessedChangeIsPutBack, nullptr},
    {"EveryNameOfAVolumeGetsTheWholeSequence", EveryNameOfAVolumeGetsTheWholeSequence, nullptr},
    {"ADiskIsRefusedNamingTheVolumeToGive", ADiskIsRefusedNamingTheVolumeToGive, nullptr},
    {"TheNtfsCopyPastTheFileSystemIsReached", TheNtfsCopyPastTheFileSystemIsReached, nullptr},
    {"ALockHeldForAMomentIsWaitedFor", ALockHeldForAMomentIsWaitedFor, nullptr},
    {"AnotherSerialHeldIsNamedInTheReason", AnotherSerialHeldIsNamedInTheReason, nullptr},
    {"LockRefusedWhileAFileIsOpen_NotShownUnderWine", LockRefusedWhileAFileIsOpen,
     "Wine grants FSCTL_LOCK_VOLUME without looking at open files"},
    {"DismountGrantedOnTheLockedVolume_NotShownUnderWine", DismountGrantedOnTheLockedVolume,
     "Wine answers FSCTL_DISMOUNT_VOLUME with ERROR_INVALID_PARAMETER on an image-backed drive"},
    {"WindowsReportsTheNewSerialAfterTheChange_NotShownUnderWine", WindowsReportsTheNewSerialAfterTheChange,
     "Wine reports a serial of its own making from GetVolumeInformationW"},
};

}  // namespace

int wmain(int argumentCount, wchar_t** arguments) {
  if (argumentCount < 3) {
    fprintf(stderr, "usage: back_end_tests IMAGES-FOLDER DEVICE-LETTER [CASE]\n");
    return 2;
  }
  Folder = arguments[1];
  Letter = arguments[2][0];
  const std::string only = argumentCount > 3 ? Utf8Of(arguments[3]) : "";
  int run = 0;
  for (const NamedCase& test : Cases) {
    if (only.empty() ? test.NotUnderWine != nullptr : only != test.Name) continue;
    Running = test.Name;
    printf("[ RUN      ] %s\n", test.Name);
    if (test.NotUnderWine != nullptr && RealWindowsCalls.UnderWine()) {
      printf("back_end_tests.cpp: Skipped\nnot shown under Wine: %s\n[  SKIPPED ] %s\n", test.NotUnderWine, test.Name);
      return 77;
    }
    const int before = Failures;
    test.Run();
    printf(Failures == before ? "[       OK ] %s\n" : "[  FAILED  ] %s\n", test.Name);
    ++run;
  }
  UnmapAllDrives();
  printf("%d cases, %d failed expectations\n", run, Failures);
  return run == 0 || Failures != 0 ? 1 : 0;
}
