// SPDX-License-Identifier: MIT
// A file system in user space over an image or device, for the tests of what volser does while
// another program has a volume.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/end_to_end/terminal_session.h"
#include "tests/host/test_images.h"

// Mounted while it lives, with `command source point`; Problem says why it could not be.
class FuseMount {
 public:
  FuseMount(const images::ScratchFolder& folder, const std::string& command, const std::string& source)
      : Point(folder.Path("mnt")), Source(source) {
    mkdir(Point.c_str(), 0755);
    const images::CommandResult mounted = images::Run(command + " " + Quoted(Source) + " " + Quoted(Point));
    if (mounted.ExitCode != 0) Problem = command + ": " + mounted.Output;
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  ~FuseMount() {
    if (Problem.empty()) Unmount();
  }
  // Returns once the daemon has let go of the source: it writes its last sectors (the FAT's
  // clean mark among them) after the unmount has returned, so a check made sooner finds the
  // volume dirty.
  void Unmount() {
    struct stat source;
    const bool known = stat(Source.c_str(), &source) == 0;
    images::Run("fusermount -u " + Quoted(Point) + " || umount " + Quoted(Point));
    Problem = "unmounted";
    for (int waited = 0; known && waited < 10000 && OpenerOf(source) != 0; waited += 10) usleep(10 * 1000);
  }
  std::string Point, Source, Problem;

 private:
  static std::string Quoted(const std::string& text) { return "'" + text + "'"; }
};
