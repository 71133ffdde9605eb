// Reading the screen grid in tests: text and colours at screen positions.
#pragma once
#include <string>

#include "platform/cp437.hpp"
#include "platform/screen.hpp"

namespace testing_support {

// The text of `len` cells from (row, col), as UTF-8.
inline std::string text_at(int row, int col, int len) {
  std::string raw;
  const auto& g = platform::Screen::get().grid();
  for (int c = col; c < col + len && c <= platform::kCols; ++c) raw += char(g.at(row, c).ch);
  return platform::cp437_to_utf8(raw);
}

inline uint8_t attr_at(int row, int col) { return platform::Screen::get().grid().at(row, col).attr; }

// True when every cell of the span has the colour.
inline bool colour_of_span(int row, int col, int len, uint8_t a) {
  for (int c = col; c < col + len; ++c)
    if (attr_at(row, c) != a) return false;
  return true;
}

inline std::string dump() { return platform::Screen::get().grid().dump(); }

}  // namespace testing_support
