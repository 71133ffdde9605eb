/*
 * Reads a listing line's size columns as one number.
 */
#include "data/listing.hpp"

namespace listing {

long long size_value(std::string_view text) {
  static constexpr std::size_t kDigitColumns[10] = {19, 21, 22, 23, 25, 26, 27, 29, 30, 31};
  long long v = 0;
  // Blanks still shift v: a lone 5 in column 29 gives 500.
  for (std::size_t col : kDigitColumns) v = v * 10 + detail::digit_at(text, col);
  return v;
}

}  // namespace listing
