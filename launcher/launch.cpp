// SPDX-License-Identifier: MIT
// The run's steps, the same on every host build: the options, then the help, the version, the
// list of drives or the conversation, each platform giving only its output, screen and drives.
#include <string.h>

#include "dialogue/dialogue.h"
#include "launcher/launcher.h"
#include "platform/pc/typed_keys.h"

namespace {

[[noreturn]] void Refuse(const std::string& problem) {
  WriteFailureLine(problem);
  EndProcess(2);
}

// Help, version and the list are all the run does: an output that cannot take them is a failure.
[[noreturn]] void Print(const std::string& text) {
  if (const int error = WriteStandardOutput(text)) Refuse(std::string("write error: ") + strerror(error));
  EndProcess(0);
}

}  // namespace

void Launch(const std::vector<std::string>& arguments, const PlatformHelp& help, bool machineHasDrives) {
  Configuration configuration;
  const std::string problem = ParseOptions(arguments, machineHasDrives, configuration);
  if (!problem.empty()) Refuse(problem);
  if (configuration.Asked == Configuration::Action::Help) Print(HelpText(help));
  if (configuration.Asked == Configuration::Action::Version) Print(VersionText);
  if (configuration.KeysGiven) TypeKeysAhead(configuration.TypedKeys);
  if (configuration.Drives.empty())
    if (const std::string none = MountMachineDrives(); !none.empty()) Refuse(none);
  const std::string unserved = MountConfiguredDrives(configuration);
  if (!unserved.empty()) Refuse(unserved);
  if (configuration.Asked == Configuration::Action::List) {
    const std::vector<DriveListing> drives = ListDrives();
    Print(configuration.Json ? DriveListJson(drives) : DriveListText(drives));
  }
  const std::string noScreen = OpenScreen();
  // Keys typed ahead need no terminal or console: the screen then goes to standard output.
  if (!noScreen.empty() && KeysTypedAhead()) {
    OpenPlainScreen();
  } else if (!noScreen.empty()) {
    Refuse(noScreen);
  }
  RunDialogue();
}
