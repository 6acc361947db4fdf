// Serial text parsing: typed hexadecimal text to its 32-bit serial value.
#pragma once

#include "common/counted_text.h"

// The value of a hexadecimal text by way of its binary digits; 0 for empty or unaccepted input.
SerialValue HexToSerial(CountedText<255> text);

// Texts of any other maximum are assigned to the parser's 255-character text first.
template <unsigned Maximum>
inline SerialValue HexToSerial(const CountedText<Maximum>& text) {
  return HexToSerial(CutText<255>(text));
}
