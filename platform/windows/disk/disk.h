// SPDX-License-Identifier: MIT
// The Windows disk half: the machine's drive letters, opened as volumes (\\.\X:), and image
// files mounted as letters, served to the drive service (drives/). What the file systems are and
// how a change is made is the volumes library's; this half opens, locks and dismounts the
// volume, and gives the library a Disk over the Windows calls.
#pragma once

#include <windows.h>

#include <string>

#include "common/back_end.h"
#include "drives/drives.h"
#include "volumes/volumes.h"

// The errno that stands for a Windows error in a DiskError, so that the reason reads as on Linux.
int ErrnoOf(DWORD error);
// A failure from the step and the last error of the Windows call that just failed.
DiskError FailedStep(const std::string& step, ErrorKind kind = ErrorKind::InputOutput);

// The library's Disk over one open handle, every call through Win. Volume handles take only
// whole sectors into buffers aligned to them, so every transfer goes through an aligned buffer
// and covers whole units of Alignment: a write of part of a unit reads the unit first.
class HandleDisk final : public MediumDisk {
 public:
  HandleDisk(HANDLE handle, bool device) : Handle(handle), Device(device) {}
  // Ask for the size and, for a device, the logical sector size, which the transfers are aligned
  // to; what Windows does not say stays unknown (0) or the smallest sector.
  void Examine();
  int64_t Read(uint64_t offset, void* buffer, size_t count) override;
  bool Write(uint64_t offset, const void* buffer, size_t count) override;
  bool Flush() override;
  int64_t ReadFromMedium(uint64_t offset, void* buffer, size_t count) override;

 private:
  // Note the system's last error as the disk's failure; false, as the transfer answers.
  bool NoteFailure();
  bool Transfer(uint64_t offset, uint8_t* aligned, DWORD count, bool write, DWORD& done);
  HANDLE Handle;
  bool Device;
  unsigned Unit = BootSectorBytes;
};

// True when the program runs under Wine (the table's UnderWine): Wine serves some volume requests
// otherwise than Windows (see the README).
bool RunningUnderWine();

// Mount an image file or a volume (\\.\X:, \\?\X:, \\?\Volume{...}, a folder it is mounted in) as
// a drive letter (A to Z), hiding the machine's own letter; the reason it cannot be served
// otherwise (a whole disk, \\.\PhysicalDriveN, among them).
std::string MapDrive(char letter, const std::wstring& path, unsigned partition);
// For the console's close, logoff and shutdown, after which the process ends: no change begins
// from now on, and this returns once the change in progress, if any, has ended (every copy
// written, or every copy put back) and its volume is unlocked, or after the milliseconds given.
void SettleChanges(DWORD milliseconds);

// UTF-16 to UTF-8, for paths in reasons.
std::string Utf8Of(const std::wstring& text);
