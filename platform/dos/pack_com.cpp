// SPDX-License-Identifier: MIT
// Build tool: packs the linked program for the unpacking stub (unpack.S), so that VOLSER.COM
// stays within its 2,048 bytes. Writes the packed body and an assembler include with the sizes
// the stub needs.
//
// The format is LZSS in groups: a flag byte, then eight items, the flag's lowest bit first. A
// set bit is a literal byte; a clear bit is a match, one little-endian word: the low 12 bits
// are the distance back minus 1, the high 4 bits the length minus 3 (3 to 18 bytes).
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr size_t Window = 4096;
constexpr size_t ShortestMatch = 3;
constexpr size_t LongestMatch = 18;

std::vector<unsigned char> Pack(const std::vector<unsigned char>& input) {
  std::vector<unsigned char> output;
  size_t flagAt = 0;
  unsigned items = 8;
  for (size_t at = 0; at < input.size();) {
    if (items == 8) {
      flagAt = output.size();
      output.push_back(0);
      items = 0;
    }
    // The longest earlier copy, nearest first among equals.
    size_t bestLength = 0, bestDistance = 0;
    for (size_t distance = 1; distance <= Window && distance <= at; ++distance) {
      size_t length = 0;
      while (length < LongestMatch && at + length < input.size() && input[at + length] == input[at - distance + length])
        ++length;
      if (length > bestLength) {
        bestLength = length;
        bestDistance = distance;
      }
    }
    if (bestLength >= ShortestMatch) {
      const unsigned word = static_cast<unsigned>((bestDistance - 1) | (bestLength - ShortestMatch) << 12);
      output.push_back(static_cast<unsigned char>(word));
      output.push_back(static_cast<unsigned char>(word >> 8));
      at += bestLength;
    } else {
      output[flagAt] |= static_cast<unsigned char>(1u << items);
      output.push_back(input[at++]);
    }
    ++items;
  }
  return output;
}

// The unpacker's own reading of the format, to refuse a packed body that would not come back.
std::vector<unsigned char> Unpack(const std::vector<unsigned char>& packed) {
  std::vector<unsigned char> output;
  for (size_t at = 0; at < packed.size();) {
    const unsigned flags = packed[at++];
    for (unsigned item = 0; item < 8 && at < packed.size(); ++item) {
      if (flags >> item & 1) {
        output.push_back(packed[at++]);
        continue;
      }
      const unsigned word = packed[at] | packed[at + 1] << 8;
      at += 2;
      const size_t from = output.size() - (word & 0x0FFF) - 1;
      for (unsigned count = 0; count < (word >> 12) + ShortestMatch; ++count) output.push_back(output[from + count]);
    }
  }
  return output;
}

}  // namespace

int main(int argumentCount, char** arguments) {
  if (argumentCount != 4) {
    fprintf(stderr, "usage: pack_com PROGRAM.BIN PACKED.LZ SIZES.INC\n");
    return 2;
  }
  std::ifstream in(arguments[1], std::ios::binary);
  const std::vector<unsigned char> program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (program.empty()) {
    fprintf(stderr, "pack_com: cannot read %s\n", arguments[1]);
    return 1;
  }
  const std::vector<unsigned char> packed = Pack(program);
  if (Unpack(packed) != program) {
    fprintf(stderr, "pack_com: the packed body does not unpack to the program\n");
    return 1;
  }
  std::ofstream(arguments[2], std::ios::binary).write(reinterpret_cast<const char*>(packed.data()), packed.size());
  std::ofstream sizes(arguments[3]);
  sizes << "# Made by pack_com from " << arguments[1] << ".\n"
        << ".set ProgramBytes, " << program.size() << "\n"
        << ".set PackedBytes, " << packed.size() << "\n"
        // The program starts with a short jump over the word of what it needs of memory.
        << ".set ProgramNeeds, " << (program.size() >= 4 ? program[2] | program[3] << 8 : 0) << "\n";
  return 0;
}
