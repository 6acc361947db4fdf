// SPDX-License-Identifier: MIT
// The typed serial becomes a text of binary digits, four per hexadecimal digit, which is then
// summed from its last digit backwards.
#include "serialtext/serialtext.h"

namespace {

// Position p (0 to 15 here) holds the digit of value p.
const char HexDigitChars[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// One bit per character code: "$" (36), 0 to 9 (48-57) and A to F (65-70).
const uint8_t AcceptedHexChars[32] = {
    0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0xFF, 0x03,  // codes 0-63: $ and 0-9
    0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // codes 64-127: A-F
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // codes 128-255: none
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Group g (0 to 15 here) is the value g as four binary digits, most significant first.
const char NibbleBitGroups[16][4] = {
    {'0', '0', '0', '0'}, {'0', '0', '0', '1'}, {'0', '0', '1', '0'}, {'0', '0', '1', '1'},
    {'0', '1', '0', '0'}, {'0', '1', '0', '1'}, {'0', '1', '1', '0'}, {'0', '1', '1', '1'},
    {'1', '0', '0', '0'}, {'1', '0', '0', '1'}, {'1', '0', '1', '0'}, {'1', '0', '1', '1'},
    {'1', '1', '0', '0'}, {'1', '1', '0', '1'}, {'1', '1', '1', '0'}, {'1', '1', '1', '1'},
};

bool IsAccepted(unsigned char code) { return (AcceptedHexChars[code >> 3] >> (code & 7)) & 1; }

// The position of the first occurrence in HexDigitChars, or 16 for a character not there.
unsigned FindHexDigit(char character) {
  unsigned position = 0;
  while (position < 16 && HexDigitChars[position] != character) ++position;
  return position;
}

// Unsigned arithmetic wraps modulo 2 to the 32nd, so the weight is 0 after 32 doublings.
SerialValue BitsToSerial(const CountedText<255>& bits) {
  SerialValue sum = 0;
  SerialValue weight = 1;
  for (unsigned index = bits.Length; index != 0; --index) {
    if (bits.Chars[index - 1] == '1') sum += weight;
    weight += weight;
  }
  return sum;
}

}  // namespace

SerialValue HexToSerial(const char* characters, unsigned length) {
  CountedText<255> bits;
  ClearText(bits);
  if (length > 255) length = 255;
  if (length == 0) return 0;
  for (unsigned index = 0; index < length; ++index) {
    const char character = characters[index];
    if (!IsAccepted(static_cast<unsigned char>(character))) return 0;
    const unsigned position = FindHexDigit(character);
    // "$" is accepted but has no group: it contributes nothing, and the table is never
    // read past its 16 groups.
    if (position == 16) continue;
    for (char bit : NibbleBitGroups[position]) AppendChar(bits, bit);
  }
  // A text of only "$" leaves no binary digits; its sum is 0 like any empty text.
  if (bits.Length == 0) return 0;
  return BitsToSerial(bits);
}
