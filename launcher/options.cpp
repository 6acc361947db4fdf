// SPDX-License-Identifier: MIT
// The command line, read as GNU getopt_long reads it: long options by their name or a prefix
// only one of them has, their value after = or as the next argument, short ones grouped (-hV),
// "--" ending the options, and the other arguments refused once every option has been read.
#include <stdlib.h>
#include <string.h>

#include "drives/drives.h"
#include "launcher/launcher.h"
#include "volumes/volumes.h"

namespace {

enum class Option { Drive, Partition, Default, Help, Version, Type, List, Json };

struct LongOption {
  const char* Name;
  Option Meaning;
  bool TakesValue;
};
const LongOption LongOptions[] = {
    {"drive", Option::Drive, true}, {"partition", Option::Partition, true}, {"default", Option::Default, true},
    {"help", Option::Help, false},  {"version", Option::Version, false},    {"type", Option::Type, true},
    {"list", Option::List, false},  {"json", Option::Json, false},
};

// The option a name after "--" stands for: itself, or the one option it begins; nullptr for
// none or more than one.
const LongOption* LongOptionNamed(const std::string& name) {
  const LongOption* found = nullptr;
  unsigned begun = 0;
  for (const LongOption& option : LongOptions) {
    if (name == option.Name) return &option;
    if (strncmp(option.Name, name.c_str(), name.size()) == 0) {
      found = &option;
      ++begun;
    }
  }
  return begun == 1 ? found : nullptr;
}

// The letter A to Z a text begins with, either case; 0 for none.
char LetterOf(const std::string& text) {
  const char first = text.empty() ? 0 : text[0];
  const char letter = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
  return letter >= 'A' && letter <= 'Z' ? letter : 0;
}

// LETTER=VALUE, with the value non-empty.
std::string SplitAssignment(const std::string& text, const char* option, const char* what, char& letter,
                            std::string& value) {
  if (text.size() < 3 || text[1] != '=') return std::string(option) + " needs LETTER=" + what + ", not '" + text + "'";
  letter = LetterOf(text);
  if (letter == 0) return std::string(option) + " needs a drive letter A to Z, not '" + text + "'";
  value = text.substr(2);
  return "";
}

// A partition number: a slot of the table, counted from 1, up to the most slots a table read has.
std::string PartitionNumber(const std::string& text, unsigned& number) {
  char* end = nullptr;
  const unsigned long value = strtoul(text.c_str(), &end, 10);
  if (*end != 0 || text[0] < '1' || text[0] > '9' || value > MostPartitionSlots)
    return "--partition needs a partition number from 1 to " + std::to_string(MostPartitionSlots) + ", not '" + text +
           "'";
  number = static_cast<unsigned>(value);
  return "";
}

// One option and its value into the configuration.
std::string Take(Option option, const std::string& value, Configuration& configuration, unsigned partitions[26]) {
  char letter = 0;
  std::string assigned;
  switch (option) {
    case Option::Drive: {
      if (std::string problem = SplitAssignment(value, "--drive", "PATH", letter, assigned); !problem.empty())
        return problem;
      for (const DriveOption& drive : configuration.Drives)
        if (drive.Letter == letter) return std::string("drive ") + letter + ": is mounted twice";
      configuration.Drives.push_back(DriveOption{letter, assigned, 0});
      return "";
    }
    case Option::Partition: {
      if (std::string problem = SplitAssignment(value, "--partition", "N", letter, assigned); !problem.empty())
        return problem;
      return PartitionNumber(assigned, partitions[letter - 'A']);
    }
    case Option::Default:
      if (value.size() != 1) return "--default needs one drive letter, not '" + value + "'";
      configuration.DefaultDrive = LetterOf(value);
      if (configuration.DefaultDrive == 0) return "--default needs a drive letter A to Z, not '" + value + "'";
      return "";
    case Option::Type: configuration.KeysGiven = true; return TypedKeyBytes(value, configuration.TypedKeys);
    case Option::Help: configuration.Asked = Configuration::Action::Help; return "";
    case Option::Version: configuration.Asked = Configuration::Action::Version; return "";
    case Option::List: configuration.Asked = Configuration::Action::List; return "";
    case Option::Json: configuration.Json = true; return "";
  }
  return "";
}

}  // namespace

std::string ParseOptions(const std::vector<std::string>& arguments, bool machineHasDrives,
                         Configuration& configuration) {
  configuration = Configuration();
  unsigned partitions[26] = {};
  std::vector<std::string> others;
  for (size_t at = 0; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    if (argument == "--") {
      others.insert(others.end(), arguments.begin() + at + 1, arguments.end());
      break;
    }
    if (argument.rfind("--", 0) == 0) {
      const size_t equals = argument.find('=');
      const LongOption* option = LongOptionNamed(argument.substr(2, equals == std::string::npos ? equals : equals - 2));
      if (option == nullptr || (!option->TakesValue && equals != std::string::npos))
        return "unknown option '" + argument + "' (see volser --help)";
      std::string value;
      if (equals != std::string::npos) {
        value = argument.substr(equals + 1);
      } else if (option->TakesValue) {
        if (at + 1 == arguments.size()) return argument + " needs a value (see volser --help)";
        value = arguments[++at];
      }
      if (std::string problem = Take(option->Meaning, value, configuration, partitions); !problem.empty())
        return problem;
    } else if (argument.size() > 1 && argument[0] == '-') {
      for (size_t letter = 1; letter < argument.size(); ++letter) {
        const char name = argument[letter];
        if (name != 'h' && name != 'V') return std::string("unknown option '-") + name + "' (see volser --help)";
        Take(name == 'h' ? Option::Help : Option::Version, "", configuration, partitions);
        break;
      }
    } else {
      others.push_back(argument);
    }
    if (configuration.Asked == Configuration::Action::Help || configuration.Asked == Configuration::Action::Version)
      return "";
  }
  if (!others.empty()) return "unexpected argument '" + others.front() + "' (see volser --help)";
  if (configuration.Json && configuration.Asked != Configuration::Action::List)
    return "--json goes with --list (see volser --help)";
  if (configuration.Drives.empty() && !machineHasDrives)
    return "no drive mounted: give at least one --drive LETTER=PATH (see volser --help)";
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (partitions[letter - 'A'] == 0) continue;
    bool mounted = false;
    for (DriveOption& drive : configuration.Drives)
      if (drive.Letter == letter) {
        drive.Partition = partitions[letter - 'A'];
        mounted = true;
      }
    if (!mounted) return std::string("--partition names drive ") + letter + ":, which is not mounted";
  }
  return "";
}

std::string TypedKeyBytes(const std::string& text, std::string& bytes) {
  const auto hexValue = [](char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
  };
  for (const char* at = text.c_str(); *at != 0; ++at) {
    if (*at != '\\') {
      bytes.push_back(*at);
      continue;
    }
    switch (*++at) {
      case 'e': bytes.push_back(27); break;
      case 'r': bytes.push_back(13); break;
      case 'n': bytes.push_back(10); break;
      case 't': bytes.push_back(9); break;
      case '\\': bytes.push_back('\\'); break;
      case 'x': {
        const int high = hexValue(at[1]), low = high < 0 ? -1 : hexValue(at[2]);
        if (low < 0) return "--type: \\x needs two hexadecimal digits, as in \\x1b";
        bytes.push_back(static_cast<char>(high * 16 + low));
        at += 2;
        break;
      }
      case 0: return "--type: a \\ at the end stands for nothing (write \\\\ for a backslash)";
      default: return std::string("--type: unknown escape '\\") + *at + "' (known: \\e \\r \\n \\t \\\\ \\xHH)";
    }
  }
  return "";
}

std::string MountConfiguredDrives(const Configuration& configuration) {
  for (const DriveOption& drive : configuration.Drives) {
    const std::string problem = MountPath(drive.Letter, drive.Path, drive.Partition);
    if (!problem.empty()) return problem;
  }
  if (configuration.DefaultDrive != 0 && !SetDefaultDrive(configuration.DefaultDrive))
    return std::string("--default names drive ") + configuration.DefaultDrive + ":, which this machine does not have";
  return "";
}
