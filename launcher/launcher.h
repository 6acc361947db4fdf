// SPDX-License-Identifier: MIT
// The launcher of the host builds: the command line parsed once into what the run is to do, the
// one help text and the one version text. Portable C++ with no system call: each platform's main
// turns its arguments into UTF-8, then applies the configuration.
#pragma once

#include <string>
#include <vector>

// A --drive, with the --partition given for its letter (0: none given).
struct DriveOption {
  char Letter;
  std::string Path;
  unsigned Partition;
};

// What the options ask the run to do.
struct Configuration {
  enum class Action { Run, Help, Version };
  Action Asked = Action::Run;
  std::vector<DriveOption> Drives;  // in the order given, each letter once
  char DefaultDrive = 0;            // 0 where --default was not given
  bool KeysGiven = false;           // --type given at all, even empty
  std::string TypedKeys;            // the bytes of every --type, in order
};

// The help's sentences that differ by platform, each one or more whole lines.
struct PlatformHelp {
  const char* Synopsis;       // "Usage: volser ..." and its continuation
  const char* Drives;         // after the first sentence: whose drives there are
  const char* DriveOption;    // what --drive's PATH may be, as the option's own lines
  const char* DefaultOption;  // --default's default, as the option's own lines
  const char* Screen;         // where the conversation runs, before the reason line's sentence
  const char* NoScreen;       // a run without it: "no terminal"
};

// The arguments after the program's name, in UTF-8, into the configuration; why the run cannot
// start, else empty. A platform with drives of its own starts with none mounted.
std::string ParseOptions(const std::vector<std::string>& arguments, bool machineHasDrives,
                         Configuration& configuration);
// The text of --type as the bytes a terminal sends for its keys, added to bytes: \e (Escape),
// \r (Enter), \n, \t, \\ and \xHH for bytes that are hard to write. An error text for an escape
// it does not know.
std::string TypedKeyBytes(const std::string& text, std::string& bytes);

// --help's text on this platform.
std::string HelpText(const PlatformHelp& platform);
// --version's text.
extern const char VersionText[];

// --- What each platform defines ------------------------------------------------------------------
// Mount the path as the letter (A to Z) on the partition given (0: the first with a volume); the
// reason it cannot be served, else empty.
std::string MountPath(char letter, const std::string& path, unsigned partition);

// --- What the launcher provides ------------------------------------------------------------------
// Mount the configuration's drives, each looked at now, so that one that cannot be served is
// refused before the conversation, and set its default drive; the reason it cannot, else empty.
std::string MountConfiguredDrives(const Configuration& configuration);
