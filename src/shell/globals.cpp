/*
 * Holds the storage of the globals and gives them their start values at program start.
 */
#include "shell/globals.hpp"

namespace talven {

int16_t REQUEST_CODE = 0;
char FORM_MESSAGE[30];
char OUTPUT_CHOICE[1];
char COMMAND_LINE[255];
char OUTPUT_FILE[12];
char DOS_NAME_OK[1];
int LINES_PER_PAGE = 0;
long ROW_COUNT = 0;
int PAGE_LINE = 0;

namespace {
// Texts start blank.
const bool kBlanked = [] {
  // Static storage starts as zero bytes, so without this call the texts would not be blank.
  reset_globals();
  return true;
}();
}  // namespace

void reset_globals() {
  REQUEST_CODE = 0;
  set_text(FORM_MESSAGE, "");
  set_text(OUTPUT_CHOICE, "");
  set_text(COMMAND_LINE, "");
  set_text(OUTPUT_FILE, "");
  set_text(DOS_NAME_OK, "");
  LINES_PER_PAGE = 0;
  ROW_COUNT = 0;
  PAGE_LINE = 0;
}

}  // namespace talven
