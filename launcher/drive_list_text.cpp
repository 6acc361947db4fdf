// SPDX-License-Identifier: MIT
// The list of drives as lines for a person and as JSON for a script. Paths are the user's
// bytes and labels the volume's: neither may break a line or the JSON, whatever they hold.
#include <stdio.h>

#include "launcher/launcher.h"
#include "platform/pc/pc.h"

namespace {

// What the last column says: who has the drive, or why its serial cannot be read.
std::string Remark(const DriveListing& drive) {
  if (!drive.Failure.empty()) return drive.Failure;
  if (drive.Use.Checked && !drive.Use.By.empty()) return "in use: " + drive.Use.By;
  return "";
}

// The characters a column takes: UTF-8's lead bytes, the escapes being ASCII.
size_t Width(const std::string& text) {
  size_t width = 0;
  for (const char byte : text) width += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return width;
}

// One JSON string: the UTF-8 characters as they are, control characters escaped, and each byte
// that is no UTF-8 as U+FFFD.
std::string JsonString(const std::string& text) {
  std::string json = "\"";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t at = 0; at < text.size();) {
    uint32_t codePoint = 0;
    size_t length = DecodeUtf8(bytes + at, text.size() - at, codePoint);
    if (length == 0 || length == Utf8Malformed) {
      json += "\\ufffd";
      ++at;
      continue;
    }
    const char* named = codePoint == '"'    ? "\\\""
                        : codePoint == '\\' ? "\\\\"
                        : codePoint == '\n' ? "\\n"
                        : codePoint == '\t' ? "\\t"
                        : codePoint == '\r' ? "\\r"
                        : codePoint == '\b' ? "\\b"
                        : codePoint == '\f' ? "\\f"
                                            : nullptr;
    if (named != nullptr) {
      json += named;
    } else if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0)) {
      // C0, DEL and C1 controls: JSON lets the last two be, a terminal showing it would not.
      char escape[7];
      snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(codePoint));
      json += escape;
    } else {
      json.append(text, at, length);
    }
    at += length;
  }
  return json + "\"";
}

std::string JsonStringOrNull(bool known, const std::string& text) { return known ? JsonString(text) : "null"; }

}  // namespace

std::string DriveListText(const std::vector<DriveListing>& drives) {
  std::vector<std::vector<std::string>> rows;
  for (const DriveListing& drive : drives)
    rows.push_back({std::string(1, drive.Letter) + ":", EscapedForOneLine(drive.Path), drive.FileSystem, drive.Serial,
                    EscapedForOneLine(drive.Label), EscapedForOneLine(Remark(drive))});
  // Every column but the last as wide as its widest cell, two blanks apart.
  std::vector<size_t> widths(rows.empty() ? 0 : rows.front().size() - 1, 0);
  for (const std::vector<std::string>& row : rows)
    for (size_t column = 0; column < widths.size(); ++column)
      widths[column] = std::max(widths[column], Width(row[column]));
  std::string text;
  for (const std::vector<std::string>& row : rows) {
    std::string line;
    for (size_t column = 0; column < row.size(); ++column) {
      line += row[column];
      if (column < widths.size()) line += std::string(widths[column] - Width(row[column]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

std::string DriveListJson(const std::vector<DriveListing>& drives) {
  std::string json = "[";
  for (size_t index = 0; index < drives.size(); ++index) {
    const DriveListing& drive = drives[index];
    const bool read = drive.Failure.empty();
    const bool inUse = drive.Use.Checked && !drive.Use.By.empty();
    json += std::string(index == 0 ? "\n" : ",\n") + "  {\"drive\": " + JsonString(std::string(1, drive.Letter)) +
            ", \"path\": " + JsonString(drive.Path) + ", \"fstype\": " + JsonStringOrNull(read, drive.FileSystem) +
            ", \"serial\": " + JsonStringOrNull(read, drive.Serial) +
            ", \"label\": " + JsonStringOrNull(drive.LabelRead, drive.Label) +
            ", \"error\": " + JsonStringOrNull(!read, drive.Failure) + ", \"in_use\": " +
            (!drive.Use.Checked ? "null"
             : inUse            ? "true"
                                : "false") +
            ", \"in_use_by\": " + JsonStringOrNull(inUse, drive.Use.By) + "}";
  }
  return json + (drives.empty() ? "]\n" : "\n]\n");
}
