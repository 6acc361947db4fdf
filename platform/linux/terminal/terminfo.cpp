// SPDX-License-Identifier: MIT
// The five capabilities the screen is drawn with, read from the terminal's compiled terminfo
// entry (term(5): the legacy format and the one with 32-bit numbers) without a curses library:
// loading one and its set-up cost a run more than its whole disk work, for five strings.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/linux/terminal/terminal_parts.h"

namespace {

// Where each capability stands in the entry's table of strings, as term(5) numbers them.
constexpr unsigned BellIndex = 1, ReturnIndex = 2, ClearIndex = 5, BackspaceIndex = 14, LineFeedIndex = 129;
constexpr unsigned LegacyMagic = 0432, WideNumbersMagic = 01036;
// Entries are a few kilobytes; anything larger is no terminfo entry.
constexpr size_t MostEntryBytes = 32768;

unsigned Little16(const uint8_t* bytes) { return bytes[0] | bytes[1] << 8; }

// The folders searched, in the curses library's order: $TERMINFO, ~/.terminfo, $TERMINFO_DIRS
// (an empty member standing for the system folders), then the system folders themselves.
std::vector<std::string> SearchFolders() {
  static const char* const System[] = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"};
  std::vector<std::string> folders;
  const char* own = getenv("TERMINFO");
  if (own != nullptr && *own != 0) folders.push_back(own);
  const char* home = getenv("HOME");
  if (home != nullptr && *home != 0) folders.push_back(std::string(home) + "/.terminfo");
  const char* list = getenv("TERMINFO_DIRS");
  bool systemListed = false;
  for (const char* at = list; at != nullptr && *at != 0;) {
    const char* end = strchr(at, ':');
    const std::string folder(at, end != nullptr ? end - at : strlen(at));
    if (folder.empty() && !systemListed) {
      folders.insert(folders.end(), std::begin(System), std::end(System));
      systemListed = true;
    } else if (!folder.empty()) {
      folders.push_back(folder);
    }
    at = end != nullptr ? end + 1 : nullptr;
  }
  if (!systemListed) folders.insert(folders.end(), std::begin(System), std::end(System));
  return folders;
}

// The entry's bytes: under the type's first letter, or that letter's code in hexadecimal as
// some systems file them.
bool ReadEntry(const char* type, std::vector<uint8_t>& entry) {
  char hexadecimal[3];
  const char* digits = "0123456789abcdef";
  hexadecimal[0] = digits[static_cast<unsigned char>(type[0]) >> 4];
  hexadecimal[1] = digits[type[0] & 0x0F];
  hexadecimal[2] = 0;
  const std::vector<std::string> folders = SearchFolders();
  // Every folder by letter first, as Linux files them; the hexadecimal names after.
  for (const std::string& letter : {std::string(1, type[0]), std::string(hexadecimal)}) {
    for (const std::string& folder : folders) {
      const int file = open((folder + "/" + letter + "/" + type).c_str(), O_RDONLY | O_CLOEXEC);
      if (file < 0) continue;
      entry.resize(MostEntryBytes);
      const ssize_t got = read(file, entry.data(), entry.size());
      close(file);
      if (got <= 12) continue;
      entry.resize(static_cast<size_t>(got));
      return true;
    }
  }
  return false;
}

// Padding such as "$<50>" is delay for hardware terminals, sent as NUL bytes; a terminal
// emulator needs none, so it is dropped.
std::string WithoutPadding(const char* value) {
  std::string plain;
  for (const char* at = value; *at != 0; ++at) {
    const char* end = at[0] == '$' && at[1] == '<' ? strchr(at, '>') : nullptr;
    if (end != nullptr) {
      at = end;
    } else {
      plain.push_back(*at);
    }
  }
  return plain;
}

bool ParseEntry(const std::vector<uint8_t>& entry, TerminalCapabilities& capabilities) {
  const uint8_t* bytes = entry.data();
  const unsigned magic = Little16(bytes);
  if (magic != LegacyMagic && magic != WideNumbersMagic) return false;
  const size_t namesBytes = Little16(bytes + 2), booleans = Little16(bytes + 4), numbers = Little16(bytes + 6);
  const size_t strings = Little16(bytes + 8), tableBytes = Little16(bytes + 10);
  size_t at = 12 + namesBytes + booleans;
  at += at % 2;  // numbers start on an even byte
  at += numbers * (magic == WideNumbersMagic ? 4 : 2);
  const size_t offsetsAt = at, tableAt = at + strings * 2;
  if (tableAt + tableBytes > entry.size()) return false;
  const auto capability = [&](unsigned index, const char* absent) -> std::string {
    if (index >= strings) return absent;
    const unsigned offset = Little16(bytes + offsetsAt + index * 2);
    // 0xFFFF absent, 0xFFFE cancelled; an offset must leave room for the string's end.
    if (offset >= tableBytes) return absent;
    const char* value = reinterpret_cast<const char*>(bytes + tableAt + offset);
    if (memchr(value, 0, tableBytes - offset) == nullptr) return absent;
    return WithoutPadding(value);
  };
  capabilities.Clear = capability(ClearIndex, "");
  capabilities.Bell = capability(BellIndex, "\a");
  capabilities.Backspace = capability(BackspaceIndex, "\b");
  capabilities.Return = capability(ReturnIndex, "\r");
  capabilities.LineFeed = capability(LineFeedIndex, "\n");
  return true;
}

}  // namespace

bool ReadTerminalCapabilities(const char* type, TerminalCapabilities& capabilities) {
  // A name with a slash would reach outside the folders; an empty one names nothing.
  if (type == nullptr || *type == 0 || strchr(type, '/') != nullptr) return false;
  std::vector<uint8_t> entry;
  return ReadEntry(type, entry) && ParseEntry(entry, capabilities);
}
