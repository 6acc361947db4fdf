// SPDX-License-Identifier: MIT
// Hexadecimal text to value, by way of at most 255 binary digits.
#include <gtest/gtest.h>

#include <string>

#include "serialtext/serialtext.h"

namespace {

struct ParseCase {
  std::string Text;
  uint32_t Value;
};

// Name the case in test output rather than dumping its bytes.
void PrintTo(const ParseCase& test, std::ostream* out) { *out << '"' << test.Text << '"'; }

class HexText : public testing::TestWithParam<ParseCase> {};

TEST_P(HexText, GivesItsValue) {
  EXPECT_EQ(HexToSerial(TextOf<255>(GetParam().Text.c_str())), GetParam().Value) << '"' << GetParam().Text << '"';
}

// 64 digits give 256 binary digits: the cut at 255 drops the last group's final bit, so the value
// is that of the 32 binary digits before it.
const std::string SixtyFourDigits = std::string(56, '0') + "1234567F";

INSTANTIATE_TEST_SUITE_P(
    Cases, HexText,
    testing::Values(ParseCase{"00000000", 0}, ParseCase{"FFFFFFFF", 0xFFFFFFFF}, ParseCase{"12345678", 305419896},
                    ParseCase{"A", 10}, ParseCase{"0F", 15}, ParseCase{"100", 256}, ParseCase{"", 0},
                    ParseCase{"12G4", 0}, ParseCase{"G1234567", 0}, ParseCase{"1234567G", 0}, ParseCase{"abcd", 0},
                    ParseCase{"ABCD", 0xABCD}, ParseCase{"123456789", 0x23456789}, ParseCase{" 1", 0},
                    // The cut at 255 binary digits: the last group is only three bits long.
                    ParseCase{SixtyFourDigits, 0x1234567Fu >> 1},
                    // Past 64 digits nothing more is appended: the value stays that of the 64th.
                    ParseCase{SixtyFourDigits + "FFFF", 0x1234567Fu >> 1},
                    // "$" is accepted and contributes nothing.
                    ParseCase{"$", 0}, ParseCase{"$1F", 0x1F}, ParseCase{"12$34", 0x1234}, ParseCase{"1234$", 0x1234}));

TEST(HexText, TextsLongerThan255AreCutBeforeParsing) {
  // 300 characters: the parser's own copy keeps 255 of them, and all of those are digits.
  CountedText<255> text = TextOf<255>(std::string(300, '1').c_str());
  EXPECT_EQ(text.Length, 255);
  EXPECT_EQ(HexToSerial(text), 0x11111111u >> 1 | 0x80000000u);
}

TEST(HexText, EightCharacterTextsPassThrough) {
  CountedText<8> typed = TextOf<8>("DEADBEEF");
  EXPECT_EQ(HexToSerial(typed), 0xDEADBEEFu);
}

}  // namespace
