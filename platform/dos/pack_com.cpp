// SPDX-License-Identifier: MIT
// Build tool: packs the linked program for the unpacking stub (unpack.S), so that VOLSER.COM
// stays within its budget (DOS_COM_BUDGET, 2,048 bytes). Writes the packed body and an assembler
// include with the sizes the stub needs.
//
// The format is LZ77 with variable-length codes, a stream of items, each a flag bit and then:
//   0: a literal, the next byte of the stream;
//   1: a match: the distance back minus 1 as a number H (coded as H + 1) and LowBits plain
//      bits below it, then the length minus 1 (coded as it is), the length being 2 or more.
// A number N >= 1 is coded by its bits below the leading 1, each after a 1 bit, then a 0 bit:
// 1 is "0", 2 is "1 0 0", 5 is "1 0 1 1 0". Bits are taken from a byte's top bit down; a byte
// of bits is taken from the stream when the unpacker needs its first bit, so bytes of bits and
// literals interleave in the order the unpacker reads them. The unpacker stops once it has
// written the program's length.
//
// The parse is optimal for these codes: the cheapest encoding of the rest from every position,
// last position first.
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/dos/layout.h"

namespace {

constexpr unsigned LowBits = 5;

unsigned BitLength(size_t value) {
  unsigned length = 0;
  for (; value != 0; value >>= 1) ++length;
  return length;
}

// Bits of the code for number (>= 1).
unsigned NumberBits(size_t number) { return 2 * BitLength(number) - 1; }

unsigned MatchBits(size_t distance, size_t length) {
  return 1 + NumberBits(((distance - 1) >> LowBits) + 1) + LowBits + NumberBits(length - 1);
}

class BitStream {
 public:
  void Bit(bool bit) {
    if (used == 8) {
      at = bytes.size();
      bytes.push_back(0);
      used = 0;
    }
    if (bit) bytes[at] |= static_cast<unsigned char>(0x80 >> used);
    ++used;
  }
  void Bits(size_t value, unsigned count) {
    while (count-- != 0) Bit(value >> count & 1);
  }
  void Number(size_t number) {
    for (unsigned bit = BitLength(number) - 1; bit-- != 0;) {
      Bit(true);
      Bit(number >> bit & 1);
    }
    Bit(false);
  }
  void Byte(unsigned char byte) { bytes.push_back(byte); }
  std::vector<unsigned char> bytes;

 private:
  size_t at = 0;
  unsigned used = 8;
};

std::vector<unsigned char> Pack(const std::vector<unsigned char>& input) {
  const size_t size = input.size();
  // For each position, the nearest distance for every length up to the longest match there.
  std::vector<std::vector<size_t>> nearest(size);
  for (size_t at = 0; at < size; ++at) {
    for (size_t distance = 1; distance <= at; ++distance) {
      size_t length = 0;
      while (at + length < size && input[at + length] == input[at - distance + length]) ++length;
      while (nearest[at].size() < length + 1) nearest[at].push_back(distance);
    }
  }
  // cost[at]: the fewest bits for everything from at on; step[at]: the length taken there (1 a
  // literal).
  std::vector<size_t> cost(size + 1, 0), step(size + 1, 1);
  for (size_t at = size; at-- != 0;) {
    cost[at] = 9 + cost[at + 1];
    for (size_t length = 2; length < nearest[at].size(); ++length) {
      const size_t bits = MatchBits(nearest[at][length], length) + cost[at + length];
      if (bits < cost[at]) {
        cost[at] = bits;
        step[at] = length;
      }
    }
  }
  BitStream stream;
  for (size_t at = 0; at < size; at += step[at]) {
    if (step[at] == 1) {
      stream.Bit(false);
      stream.Byte(input[at]);
      continue;
    }
    const size_t distance = nearest[at][step[at]] - 1;
    stream.Bit(true);
    stream.Number((distance >> LowBits) + 1);
    stream.Bits(distance, LowBits);
    stream.Number(step[at] - 1);
  }
  return stream.bytes;
}

// The unpacker's own reading of the format, to refuse a packed body that would not come back.
std::vector<unsigned char> Unpack(const std::vector<unsigned char>& packed, size_t size) {
  std::vector<unsigned char> output;
  size_t at = 0;
  unsigned bits = 0, left = 0;
  auto next = [&]() -> unsigned { return at < packed.size() ? packed[at++] : 0; };
  auto bit = [&]() -> unsigned {
    if (left == 0) {
      bits = next();
      left = 8;
    }
    --left;
    return bits >> left & 1;
  };
  auto number = [&]() {
    size_t value = 1;
    while (bit()) value = value * 2 + bit();
    return value;
  };
  while (output.size() < size) {
    if (!bit()) {
      output.push_back(static_cast<unsigned char>(next()));
      continue;
    }
    size_t distance = number() - 1;
    for (unsigned count = 0; count < LowBits; ++count) distance = distance * 2 + bit();
    const size_t length = number() + 1;
    if (distance + 1 > output.size()) return {};
    const size_t from = output.size() - distance - 1;
    for (size_t count = 0; count < length; ++count) output.push_back(output[from + count]);
  }
  return output;
}

// The word start.S keeps just past its first jump: what the program needs of DOS's block.
unsigned ProgramNeeds(const std::vector<unsigned char>& program) {
  constexpr size_t at = DOS_PROGRAM_NEEDS_OFFSET;
  return program.size() >= at + 2 ? program[at] | program[at + 1] << 8 : 0;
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
  if (Unpack(packed, program.size()) != program) {
    fprintf(stderr, "pack_com: the packed body does not unpack to the program\n");
    return 1;
  }
  std::ofstream(arguments[2], std::ios::binary).write(reinterpret_cast<const char*>(packed.data()), packed.size());
  std::ofstream sizes(arguments[3]);
  sizes << "# Made by pack_com from " << arguments[1] << ".\n"
        << ".set ProgramBytes, " << program.size() << "\n"
        << ".set PackedBytes, " << packed.size() << "\n"
        << ".set LowBits, " << LowBits
        << "\n"
        // The program starts with a short jump over the word of what it needs of memory.
        << ".set ProgramNeeds, " << ProgramNeeds(program) << "\n";
  return 0;
}
