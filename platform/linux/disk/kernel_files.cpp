// SPDX-License-Identifier: MIT
#include "platform/linux/disk/kernel_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Opens kernel files and folders under one shared root prefix, empty until something sets it, and
// hands their text back as strings, names or visited lines. A failed open gives an empty result or
// false, not an error. NumberIn parses what FirstLine returns, while BlockDeviceLink builds its
// path without the root, since the readers add it themselves.
std::string KernelFilesRoot;

std::string KernelPath(const std::string& path) { return KernelFilesRoot + path; }

// Read straight into the stack: a stdio stream's buffer would cost more than the read.
std::string FirstLine(const std::string& path) {
  char buffer[4096];
  const int file = open(KernelPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return "";
  // One byte stays free for the terminator strchr needs, so a first line beyond 4095 bytes comes
  // back cut.
  const ssize_t got = read(file, buffer, sizeof buffer - 1);
  close(file);
  if (got <= 0) return "";
  buffer[got] = 0;
  const char* end = strchr(buffer, '\n');
  return std::string(buffer, end != nullptr ? end - buffer : got);
}

std::string WholeLine(const std::string& path) {
  char buffer[4097];
  const int file = open(KernelPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return "";
  const ssize_t got = read(file, buffer, sizeof buffer);
  close(file);
  // 4096 characters and their newline just fit; a longer line normally fails here instead of
  // passing as whole.
  if (got <= 0 || buffer[got - 1] != '\n') return "";
  return std::string(buffer, got - 1);
}

bool EachLine(const std::string& path, const std::function<bool(const char* line)>& visit) {
  FILE* file = fopen(KernelPath(path).c_str(), "re");
  if (file == nullptr) return false;
  char* line = nullptr;
  size_t capacity = 0;
  // getline reuses the buffer, so a visitor must copy whatever it keeps; the line still has its
  // newline.
  while (getline(&line, &capacity, file) > 0 && !visit(line)) {
  }
  free(line);
  fclose(file);
  return true;
}

// With getdents64 into the stack rather than through opendir, whose 32 KiB buffer is more than
// a folder of a few dozen names needs.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  const int directory = open(KernelPath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return names;
  alignas(8) char buffer[4096];
  for (long got; (got = syscall(SYS_getdents64, directory, buffer, sizeof buffer)) > 0;) {
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
      // Records vary in length: with lengths 24 and 32, at goes 0, 24, 56 and meets got.
      at += entry->d_reclen;
    }
  }
  close(directory);
  return names;
}

dev_t NumberIn(const std::string& path) {
  unsigned numberMajor, numberMinor;
  if (sscanf(FirstLine(path).c_str(), "%u:%u", &numberMajor, &numberMinor) != 2) return 0;
  return makedev(numberMajor, numberMinor);
}

std::string BlockDeviceLink(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}
