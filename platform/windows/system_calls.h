// SPDX-License-Identifier: MIT
// The Windows back end's system calls, reached through one table so that tests can make any of
// them fail.
//
// The rule of this seam: every call the back end makes on a volume, an image file or the
// console goes through Win, never straight to the Windows API, so a test that swaps an entry
// sees every such call. Entries return what the Windows call returns, with the thread's last
// error set on failure; ReadAt and WriteAt are ReadFile and WriteFile at an offset.
#pragma once

#include <stdint.h>
#include <windows.h>

struct WindowsCalls {
  HANDLE (*Open)(const wchar_t* path, DWORD access, DWORD share, DWORD flags);
  BOOL (*Close)(HANDLE handle);
  BOOL (*ReadAt)(HANDLE handle, void* buffer, DWORD count, uint64_t offset, DWORD* done);
  BOOL (*WriteAt)(HANDLE handle, const void* buffer, DWORD count, uint64_t offset, DWORD* done);
  BOOL (*Flush)(HANDLE handle);
  // DeviceIoControl without an OVERLAPPED: the volume locks, the dismount and the geometry.
  BOOL (*Control)(HANDLE handle, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes, DWORD* returned);
  BOOL (*FileBytes)(HANDLE handle, LARGE_INTEGER* bytes);
  BOOL (*FileIdentity)(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information);
  DWORD (*LogicalDrives)();
  // QueryDosDeviceW: what a name such as X: stands for; 0 when it names nothing.
  DWORD (*DosDevice)(const wchar_t* name, wchar_t* target, DWORD size);
  UINT (*DriveType)(const wchar_t* root);
  // GetVolumeInformationW's serial, for the second witness of a change.
  BOOL (*VolumeSerial)(const wchar_t* root, DWORD* serial);
  // GetVolumeNameForVolumeMountPointW: the volume (\\?\Volume{...}\) a drive's root or a mount
  // folder, with its trailing backslash, stands for.
  BOOL (*VolumeOfFolder)(const wchar_t* folder, wchar_t* volume, DWORD size);
  // Whether the program runs under Wine, which serves some volume requests otherwise than Windows.
  BOOL (*UnderWine)();
  // Sleep, between the tries of a lock another program holds for a moment.
  void (*Pause)(DWORD milliseconds);
  BOOL (*ReadConsoleInput)(HANDLE console, INPUT_RECORD* records, DWORD count, DWORD* read);
  BOOL (*WriteConsole)(HANDLE console, const wchar_t* text, DWORD count, DWORD* written);
};

// The real calls.
extern const WindowsCalls RealWindowsCalls;
// The table every call of the back end goes through; tests swap entries in it.
extern WindowsCalls Win;
