// The program's global variables, through which the procedures exchange data. Texts are
// fixed-width, blank-padded, without a terminator; all exist from program start to end.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace talven {

// What a called list or form is asked to do, and its answer: 0 done, 1 add, 2 change,
// 3 delete, 4 pick an entry from a list.
extern int16_t REQUEST_CODE;
extern char FORM_MESSAGE[30];   // message line of the forms
extern char OUTPUT_CHOICE[1];   // answer of the print-or-view question: "V", "P" or "A"
extern char COMMAND_LINE[255];  // the command built from the current query
extern char OUTPUT_FILE[12];    // name of the current query's output file
extern char DOS_NAME_OK[1];     // "Y" when the query name gives a valid DOS file name
extern int LINES_PER_PAGE;      // lines per report page (0..999)
// Listing lines read so far by the report builder; a long, so the count stays right on
// listings of millions of lines.
extern long ROW_COUNT;
extern int PAGE_LINE;           // line counter within the current report page

// Back to the start values (texts blank, numbers 0); the tests start every scenario here.
void reset_globals();

// Fixed-width text helpers.
template <size_t N>
void set_text(char (&field)[N], std::string_view value) {
  for (size_t i = 0; i < N; ++i) field[i] = i < value.size() ? value[i] : ' ';
}
template <size_t N>
std::string text_of(const char (&field)[N]) {
  return std::string(field, N);
}
using platform::trim_right;

}  // namespace talven
