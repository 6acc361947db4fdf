// SPDX-License-Identifier: MIT
// Terminal bytes to PC key codes, for the sequences common terminals send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/terminal/terminal.h"
#include "platform/pc/pc.h"

namespace {

// Feeds DecodeKey the bytes a terminal would send and checks the key, the break flag and the
// number of bytes taken. The table of cases runs through one parameterised test with more input
// possible and UTF-8 on, while the separate tests cover what a table row cannot say: input cut
// short, the break request and a locale without UTF-8. A return of 0 means the decoder is waiting,
// so those tests call it again or leave the key unread. The last test checks that the code page's
// two lookups are inverses.
struct DecodeCase {
  const char* Name;
  std::string Bytes;
  // In the table at least one of Character and ScanCode is 0: a character key has no scan code, an
  // extended key has character 0, and input that makes no key has both 0.
  uint8_t Character;
  uint8_t ScanCode;
  // Bytes taken from the front, which may be fewer than were given: "cn" uses 1 and leaves the n
  // for the next call.
  size_t Used;
};

// Name the case in test output rather than dumping its bytes.
void PrintTo(const DecodeCase& test, std::ostream* out) { *out << test.Name; }

class Decoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, GivesThePcKey) {
  const DecodeCase& test = GetParam();
  // Filled with a value no case expects, so a decoder that leaves a field unwritten fails even
  // where the expected value is 0, as for Euro.
  KeyStroke key = {0xEE, 0xEE};
  // Starts true so that the decoder has to clear it for an ordinary key.
  bool isBreak = true;
  const size_t used =
      DecodeKey(reinterpret_cast<const uint8_t*>(test.Bytes.data()), test.Bytes.size(), true, true, key, isBreak);
  EXPECT_EQ(used, test.Used);
  EXPECT_FALSE(isBreak);
  EXPECT_EQ(key.Character, test.Character);
  EXPECT_EQ(key.ScanCode, test.ScanCode);
}

// The Alt cases split their literals because a hex escape takes in any hex digits after it:
// "\x1ba" would be one escape, not Escape and a. CtrlSpace is built by length, since a literal
// would end at its zero byte. The lambda makes Name part of the test's name, so names must be
// unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Keys, Decoding,
    testing::Values(
        DecodeCase{"Letter", "c", 'c', 0, 1}, DecodeCase{"TypedAhead", "cn", 'c', 0, 1},
        DecodeCase{"Enter", "\r", 13, 0, 1}, DecodeCase{"Tab", "\t", 9, 0, 1},
        DecodeCase{"BackspaceAsDel", "\x7f", 8, 0, 1}, DecodeCase{"BackspaceAsBs", "\b", 8, 0, 1},
        DecodeCase{"CtrlA", "\x01", 1, 0, 1}, DecodeCase{"CtrlSpace", std::string(1, '\0'), 0, 0x03, 1},
        // Escape with a key that has no Alt form is the Escape key alone.
        DecodeCase{"EscapeThenSpace", "\x1b ", 27, 0, 1},
        // xterm and VTE, normal and application cursor modes.
        DecodeCase{"F1Ss3", "\x1bOP", 0, 0x3B, 3}, DecodeCase{"F4Ss3", "\x1bOS", 0, 0x3E, 3},
        DecodeCase{"F1Csi", "\x1b[11~", 0, 0x3B, 5}, DecodeCase{"F5", "\x1b[15~", 0, 0x3F, 5},
        DecodeCase{"F6", "\x1b[17~", 0, 0x40, 5}, DecodeCase{"F7", "\x1b[18~", 0, 0x41, 5},
        DecodeCase{"F10", "\x1b[21~", 0, 0x44, 5}, DecodeCase{"F11", "\x1b[23~", 0, 0x85, 5},
        DecodeCase{"F12", "\x1b[24~", 0, 0x86, 5}, DecodeCase{"ShiftF1", "\x1b[1;2P", 0, 0x54, 6},
        DecodeCase{"ShiftF6", "\x1b[17;2~", 0, 0x59, 7}, DecodeCase{"CtrlF1", "\x1b[1;5P", 0, 0x5E, 6},
        DecodeCase{"AltF4", "\x1b[1;3S", 0, 0x6B, 6}, DecodeCase{"CtrlF12", "\x1b[24;5~", 0, 0x8A, 7},
        DecodeCase{"Up", "\x1b[A", 0, 0x48, 3}, DecodeCase{"UpApplication", "\x1bOA", 0, 0x48, 3},
        DecodeCase{"Down", "\x1b[B", 0, 0x50, 3}, DecodeCase{"Right", "\x1b[C", 0, 0x4D, 3},
        DecodeCase{"Left", "\x1b[D", 0, 0x4B, 3}, DecodeCase{"HomeXterm", "\x1b[H", 0, 0x47, 3},
        DecodeCase{"EndXterm", "\x1b[F", 0, 0x4F, 3}, DecodeCase{"HomeTmux", "\x1b[1~", 0, 0x47, 4},
        DecodeCase{"EndTmux", "\x1b[4~", 0, 0x4F, 4}, DecodeCase{"Insert", "\x1b[2~", 0, 0x52, 4},
        DecodeCase{"Delete", "\x1b[3~", 0, 0x53, 4}, DecodeCase{"PageUp", "\x1b[5~", 0, 0x49, 4},
        DecodeCase{"PageDown", "\x1b[6~", 0, 0x51, 4}, DecodeCase{"CtrlLeft", "\x1b[1;5D", 0, 0x73, 6},
        DecodeCase{"CtrlRight", "\x1b[1;5C", 0, 0x74, 6}, DecodeCase{"AltUp", "\x1b[1;3A", 0, 0x98, 6},
        DecodeCase{"CtrlPageDown", "\x1b[6;5~", 0, 0x76, 6}, DecodeCase{"AltDelete", "\x1b[3;3~", 0, 0xA3, 6},
        DecodeCase{"ShiftUp", "\x1b[1;2A", 0, 0x48, 6}, DecodeCase{"ShiftTab", "\x1b[Z", 0, 0x0F, 3},
        // The Linux console.
        DecodeCase{"F1Console", "\x1b[[A", 0, 0x3B, 4}, DecodeCase{"F5Console", "\x1b[[E", 0, 0x3F, 4},
        // rxvt's Shift-F3 and Shift-F10.
        DecodeCase{"ShiftF3Rxvt", "\x1b[25~", 0, 0x56, 5}, DecodeCase{"ShiftF10Rxvt", "\x1b[34~", 0, 0x5D, 5},
        // Alt with a letter or digit sends Escape first.
        DecodeCase{"AltA",
                   "\x1b"
                   "a",
                   0, 0x1E, 2},
        DecodeCase{"AltZ", "\x1bZ", 0, 0x2C, 2},
        DecodeCase{"Alt1",
                   "\x1b"
                   "1",
                   0, 0x78, 2},
        DecodeCase{"Alt0",
                   "\x1b"
                   "0",
                   0, 0x81, 2},
        // Characters beyond ASCII arrive in UTF-8 and map to their code page 437 code.
        DecodeCase{"EAcute", "\xc3\xa9", 0x82, 0, 2}, DecodeCase{"Pound", "\xc2\xa3", 0x9C, 0, 2},
        DecodeCase{"Block", "\xe2\x96\x88", 0xDB, 0, 3}, DecodeCase{"Beta", "\xc3\x9f", 0xE1, 0, 2},
        // Characters code page 437 lacks make no key (the reader drops a stroke of 0 and 0).
        DecodeCase{"Euro", "\xe2\x82\xac", 0, 0, 3}, DecodeCase{"Emoji", "\xf0\x9f\x98\x80", 0, 0, 4},
        DecodeCase{"StrayContinuation", "\x80", 0, 0, 1}, DecodeCase{"UnknownSequence", "\x1b[99~", 0, 0, 5}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.Name); });

// Sequences cut short wait for more while more may follow, and are settled once none will.
TEST(Decoding, IncompleteSequencesWaitThenSettle) {
  struct Case {
    std::string Bytes;
    uint8_t Character, ScanCode;
    size_t Used;
  };
  // Once nothing more can come, a lone Escape is the Escape key, an unfinished "\x1b[" is
  // swallowed whole without a key, and "\x1bO", which could have begun F1, becomes Alt-O.
  for (const Case& test : {Case{"\x1b", 27, 0, 1}, Case{"\x1b[", 0, 0, 2}, Case{"\x1b[1;", 0, 0, 4},
                           Case{"\x1bO", 0, 0x18, 2}, Case{"\xc3", 0, 0, 0}}) {
    KeyStroke key = {0xEE, 0xEE};
    bool isBreak = false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(test.Bytes.data());
    EXPECT_EQ(DecodeKey(bytes, test.Bytes.size(), true, true, key, isBreak), 0u);
    // Used of 0 marks a case checked only for waiting; here that is the lone UTF-8 lead byte.
    if (test.Used == 0) continue;
    EXPECT_EQ(DecodeKey(bytes, test.Bytes.size(), false, true, key, isBreak), test.Used);
    EXPECT_EQ(key.Character, test.Character);
    EXPECT_EQ(key.ScanCode, test.ScanCode);
  }
}

TEST(Decoding, CtrlCIsTheBreakRequest) {
  KeyStroke key;
  bool isBreak = false;
  // The c behind the break byte must stay unread, hence the expected count of 1.
  const uint8_t bytes[] = {3, 'c'};
  EXPECT_EQ(DecodeKey(bytes, 2, true, true, key, isBreak), 1u);
  EXPECT_TRUE(isBreak);
}

TEST(Decoding, WithoutAUtf8LocaleAUtf8SequenceIsStillOneKey) {
  struct Case {
    std::vector<uint8_t> Bytes;
    bool MoreMayFollow;
    size_t Used;
    uint8_t Character;
  };
  // 0xE9 could lead a three-byte sequence, but n cannot continue one, so it is settled at once as
  // a single byte although more may follow. Single bytes keep their value here, while the complete
  // pair C3 A9 is mapped to 0x82.
  for (const Case& test : {Case{{0xC3, 0xA9, 'n'}, true, 2, 0x82},  // é, then the next key
                           Case{{0xC3}, true, 0, 0},                // wait for the rest
                           Case{{0xE9}, false, 1, 0xE9},            // Latin-1 é on its own
                           Case{{0xE9, 'n'}, true, 1, 0xE9},        // not UTF-8 at all
                           Case{{0x80, 0x80}, true, 1, 0x80}}) {
    KeyStroke key{0, 0};
    bool isBreak = false;
    EXPECT_EQ(DecodeKey(test.Bytes.data(), test.Bytes.size(), test.MoreMayFollow, false, key, isBreak), test.Used)
        << int(test.Bytes[0]);
    if (test.Used != 0) {
      EXPECT_EQ(key.Character, test.Character) << int(test.Bytes[0]);
    }
  }
}

TEST(CodePage437, GlyphsRoundTripForTheUpperHalf) {
  // Code 0 shows as a space, which is also the glyph of code 32, so the round trip below covers
  // just the upper half.
  EXPECT_STREQ(GlyphOf(0), " ");
  EXPECT_STREQ(GlyphOf(27), "\u2190");
  EXPECT_STREQ(GlyphOf('A'), "A");
  EXPECT_STREQ(GlyphOf(0xB0), "\u2591");
  // The counter is wider than a byte because an unsigned char would wrap from 255 to 0 and never
  // end the loop.
  for (unsigned code = 128; code < 256; ++code) {
    uint32_t codePoint = 0;
    const auto* glyph = reinterpret_cast<const unsigned char*>(GlyphOf(static_cast<unsigned char>(code)));
    // The first byte tells the length: below 0xE0 a glyph is decoded as two UTF-8 bytes, otherwise
    // as three.
    if (glyph[0] < 0xE0) {
      codePoint = (glyph[0] & 0x1F) << 6 | (glyph[1] & 0x3F);
    } else {
      // For 0xB0 the bytes E2 96 91 give 0x2000, 0x580 and 0x11, together 0x2591.
      codePoint = (glyph[0] & 0x0F) << 12 | (glyph[1] & 0x3F) << 6 | (glyph[2] & 0x3F);
    }
    EXPECT_EQ(CodePageCodeOf(codePoint), code) << code;
  }
}

}  // namespace
