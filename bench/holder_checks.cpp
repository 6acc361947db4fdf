// SPDX-License-Identifier: MIT
// What the in-use checks cost: a write lease taken and given back, the whole check of an image
// (its locks, the loop devices' backing files, the lease), and the whole check of a loop device
// over it (every name of its bytes, mounts, holders, locks, and every process's descriptors).
// Prints a section of bench/RESULTS.md. Usage: holder-checks IMAGE [LOOP-DEVICE]
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/linux/disk/disk.h"
#include "platform/linux/system_calls.h"

// The disk half asks the console whether a break is waiting; this program has no console.
bool DeviceBreakPending() { return false; }

namespace {

double Now() {
  timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return time.tv_sec * 1e6 + time.tv_nsec / 1e3;
}

// The median of many runs, in microseconds.
double Median(const std::function<void()>& work, int runs) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const double start = Now();
    work();
    times.push_back(Now() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int Processes() {
  int count = 0;
  DIR* proc = opendir("/proc");
  for (dirent* entry; proc != nullptr && (entry = readdir(proc)) != nullptr;)
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') ++count;
  if (proc != nullptr) closedir(proc);
  return count;
}

}  // namespace

int main(int argumentCount, char** arguments) {
  if (argumentCount < 2) {
    fprintf(stderr, "usage: holder-checks IMAGE [LOOP-DEVICE]\n");
    return 2;
  }
  const int image = open(arguments[1], O_RDWR | O_CLOEXEC);
  struct stat status;
  if (image < 0 || fstat(image, &status) != 0) {
    perror(arguments[1]);
    return 1;
  }
  bool clean = true;
  const double lease = Median(
      [&] {
        clean = clean && fcntl(image, F_SETLEASE, F_WRLCK) == 0;
        fcntl(image, F_SETLEASE, F_UNLCK);
      },
      1001);
  const double imageCheck = Median(
      [&] {
        HolderWatch watch;
        clean = clean && !CheckNotInUse(image, status, arguments[1], watch);
        fcntl(image, F_SETLEASE, F_UNLCK);
      },
      1001);
  printf("## What the in-use checks cost\n\n");
  printf("Medians of 1001 calls each, %d processes on the machine.\n\n", Processes());
  printf("| check | median us |\n|---|---|\n");
  printf("| a write lease taken and given back (nobody else has the image open) | %.1f |\n", lease);
  printf("| an image's whole check: its locks, the loop devices' backing files, the lease | %.1f |\n", imageCheck);
  close(image);
  if (argumentCount > 2) {
    const int device = open(arguments[2], O_RDONLY | O_CLOEXEC);
    struct stat deviceStatus;
    if (device >= 0 && fstat(device, &deviceStatus) == 0) {
      const double deviceCheck = Median(
          [&] {
            HolderWatch watch;
            clean = clean && !CheckNotInUse(device, deviceStatus, arguments[2], watch);
          },
          101);
      printf("| a loop device's whole check, every process's descriptors scanned (median of 101) | %.1f |\n",
             deviceCheck);
    }
    if (device >= 0) close(device);
  } else {
    printf("| a loop device's whole check, every process's descriptors scanned | not run: loop devices need root |\n");
  }
  if (!clean) printf("\nA check found the image in use: these figures are of a refusal.\n");
  return 0;
}
