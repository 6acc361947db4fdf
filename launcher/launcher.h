// SPDX-License-Identifier: MIT
// The launcher of the host builds: the command line parsed once into what the run is to do, the
// one help text, the one version text, the list of drives as text and as JSON, and the run's
// steps from the options to the conversation. Portable C++ with no system call: each platform's
// main turns its arguments into UTF-8 and launches the run over the few names below it defines.
#pragma once

#include <string>
#include <vector>

#include "drives/drives.h"

// A --drive, with the --partition given for its letter (0: none given).
struct DriveOption {
  char Letter;
  std::string Path;
  unsigned Partition;
};

// What the options ask the run to do.
struct Configuration {
  enum class Action { Run, Help, Version, List };
  Action Asked = Action::Run;
  bool Json = false;                // --json: the list as JSON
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
// The list of drives, one line a drive: the letter, what it is mounted to, the file system, the
// serial, the label, and who has it where a change would be refused, or why the serial cannot be
// read. Control characters and bytes that are no UTF-8 written as C escapes, as the reason line's.
std::string DriveListText(const std::vector<DriveListing>& drives);
// The same as one JSON array of objects, every key in every object (null where unknown or not
// checked); bytes that are no UTF-8 become U+FFFD.
std::string DriveListJson(const std::vector<DriveListing>& drives);

// --- What each platform defines ------------------------------------------------------------------
// Mount the path as the letter (A to Z) on the partition given (0: the first with a volume); the
// reason it cannot be served, else empty.
std::string MountPath(char letter, const std::string& path, unsigned partition);
// Write the text whole to standard output; 0, or the errno that stands for the failure.
int WriteStandardOutput(const std::string& text);
// Take the terminal or console for the conversation; why there is none, else empty.
std::string OpenScreen();
// With no terminal or console but keys typed ahead: the screen as plain lines on standard output.
void OpenPlainScreen();
// Write "volser: " and the reason, escaped, as one line on standard error.
void WriteFailureLine(const std::string& reason);
// Without --drive: mount the machine's own drives, where the platform letters them at the start;
// why none can be served, else empty. A platform whose own letters the drive service asks for
// one by one mounts none here.
std::string MountMachineDrives();

// --- What the launcher provides ------------------------------------------------------------------
// Mount the configuration's drives, each looked at now, so that one that cannot be served is
// refused before the conversation, and set its default drive; the reason it cannot, else empty.
std::string MountConfiguredDrives(const Configuration& configuration);
// The run the arguments (in UTF-8) ask for, from the options to the end of the conversation, the
// help, the version or the list; it ends the process with the run's exit code.
[[noreturn]] void Launch(const std::vector<std::string>& arguments, const PlatformHelp& help, bool machineHasDrives);
