// SPDX-License-Identifier: MIT
// The real Windows calls behind the back end's table.
#include "platform/windows/system_calls.h"

namespace {

HANDLE OpenPath(const wchar_t* path, DWORD access, DWORD share, DWORD flags) {
  return CreateFileW(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED position = {};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

BOOL ReadAt(HANDLE handle, void* buffer, DWORD count, uint64_t offset, DWORD* done) {
  OVERLAPPED position = At(offset);
  const BOOL read = ReadFile(handle, buffer, count, done, &position);
  // At the end of a file ReadFile with an offset says so with an error; the caller sees 0 bytes.
  if (!read && GetLastError() == ERROR_HANDLE_EOF) {
    *done = 0;
    return TRUE;
  }
  return read;
}

BOOL WriteAt(HANDLE handle, const void* buffer, DWORD count, uint64_t offset, DWORD* done) {
  OVERLAPPED position = At(offset);
  return WriteFile(handle, buffer, count, done, &position);
}

BOOL Control(HANDLE handle, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes, DWORD* returned) {
  return DeviceIoControl(handle, code, in, inBytes, out, outBytes, returned, nullptr);
}

BOOL VolumeSerial(const wchar_t* root, DWORD* serial) {
  return GetVolumeInformationW(root, nullptr, 0, serial, nullptr, nullptr, nullptr, 0);
}

BOOL VolumeOfFolder(const wchar_t* folder, wchar_t* volume, DWORD size) {
  return GetVolumeNameForVolumeMountPointW(folder, volume, size);
}

// ntdll says so by exporting wine_get_version.
BOOL UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void Pause(DWORD milliseconds) { Sleep(milliseconds); }

BOOL ReadInput(HANDLE console, INPUT_RECORD* records, DWORD count, DWORD* read) {
  return ReadConsoleInputW(console, records, count, read);
}

BOOL WriteText(HANDLE console, const wchar_t* text, DWORD count, DWORD* written) {
  return WriteConsoleW(console, text, count, written, nullptr);
}

}  // namespace

const WindowsCalls RealWindowsCalls = {
    OpenPath,         CloseHandle,     ReadAt,        WriteAt,
    FlushFileBuffers, Control,         GetFileSizeEx, GetFileInformationByHandle,
    GetLogicalDrives, QueryDosDeviceW, GetDriveTypeW, VolumeSerial,
    VolumeOfFolder,   UnderWine,       Pause,         ReadInput,
    WriteText,
};

WindowsCalls Win = RealWindowsCalls;
