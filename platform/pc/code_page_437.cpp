// SPDX-License-Identifier: MIT
// The PC text screen shows every byte as its code page 437 glyph; the terminal is sent the same
// glyph in UTF-8, so an echoed Escape or NUL draws what a PC would draw, never a control byte.
#include "platform/pc/pc.h"

namespace {

// Byte 0 shows as a blank, as it does on the PC screen.
const char* const Glyphs[256] = {
    " ", "☺", "☻",  "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀",  "♪", "♫", "☼",       // 00-0F
    "►", "◄", "↕",  "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟",  "↔", "▲", "▼",       // 10-1F
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",",  "-", ".", "/",       // 20-2F
    "0", "1", "2",  "3", "4", "5", "6", "7", "8", "9", ":", ";", "<",  "=", ">", "?",       // 30-3F
    "@", "A", "B",  "C", "D", "E", "F", "G", "H", "I", "J", "K", "L",  "M", "N", "O",       // 40-4F
    "P", "Q", "R",  "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",       // 50-5F
    "`", "a", "b",  "c", "d", "e", "f", "g", "h", "i", "j", "k", "l",  "m", "n", "o",       // 60-6F
    "p", "q", "r",  "s", "t", "u", "v", "w", "x", "y", "z", "{", "|",  "}", "~", "⌂",       // 70-7F
    "Ç", "ü", "é",  "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î",  "ì", "Ä", "Å",       // 80-8F
    "É", "æ", "Æ",  "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£",  "¥", "₧", "ƒ",       // 90-9F
    "á", "í", "ó",  "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼",  "¡", "«", "»",       // A0-AF
    "░", "▒", "▓",  "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝",  "╜", "╛", "┐",       // B0-BF
    "└", "┴", "┬",  "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠",  "═", "╬", "╧",       // C0-CF
    "╨", "╤", "╥",  "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄",  "▌", "▐", "▀",       // D0-DF
    "α", "ß", "Γ",  "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞",  "φ", "ε", "∩",       // E0-EF
    "≡", "±", "≥",  "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ",  "²", "■", "\u00A0",  // F0-FF
};

// Decodes the first UTF-8 character of a glyph.
uint32_t CodePointOf(const char* glyph) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(glyph);
  if (bytes[0] < 0x80) return bytes[0];
  if (bytes[0] < 0xE0) return (bytes[0] & 0x1F) << 6 | (bytes[1] & 0x3F);
  return (bytes[0] & 0x0F) << 12 | (bytes[1] & 0x3F) << 6 | (bytes[2] & 0x3F);
}

}  // namespace

const char* GlyphOf(unsigned char code) { return Glyphs[code]; }

// Typed characters map onto the upper half only: below 128 the key's own code stands.
unsigned char CodePageCodeOf(uint32_t codePoint) {
  if (codePoint < 128) return static_cast<unsigned char>(codePoint);
  for (unsigned code = 128; code < 256; ++code) {
    if (CodePointOf(Glyphs[code]) == codePoint) return static_cast<unsigned char>(code);
  }
  return 0;
}
