// SPDX-License-Identifier: MIT
// The small text files and folders the kernel keeps in /proc and /sys, read the cheapest way:
// each change reads a few per loop device and one folder per process. Every path is asked for
// under KernelFilesRoot, so a test can give the readers a tree of its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Where /proc and /sys are: "" for the machine's own; a test's folder holding proc/ and sys/.
extern std::string KernelFilesRoot;

// The kernel file's path under the root ("/proc/locks" for the machine).
std::string KernelPath(const std::string& path);
// The first line of a small file, without its newline; "" where it cannot be read.
std::string FirstLine(const std::string& path);
// The one line a file holds, line breaks within it kept (a path's), without its last newline;
// "" where it cannot be read or has no last newline (cut short).
std::string WholeLine(const std::string& path);
// Each line of the file in turn, until the visitor returns true; false where it cannot be read.
bool EachLine(const std::string& path, const std::function<bool(const char* line)>& visit);
// The names in a folder, those beginning with a dot left out; none where it cannot be read.
std::vector<std::string> Entries(const std::string& folder);
// A device number as sysfs writes it ("7:0"); 0 where the file says none.
dev_t NumberIn(const std::string& path);
// A block device's link in sysfs ("/sys/dev/block/7:0"), its folder for the readers above.
std::string BlockDeviceLink(dev_t device);
