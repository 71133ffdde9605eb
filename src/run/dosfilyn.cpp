/*
 * Sets DOS_NAME_OK to N at the first character of the query's base name that is not an ASCII
 * letter or digit, else to Y.
 */
#include "data/files.hpp"
#include "report/file_names.hpp"
#include "run/run.hpp"
#include "shell/globals.hpp"

namespace talven {

void DOSFILYN() {
  const std::string base = report::query_base_name(std::string_view(data::QUE().QUERYFIL, 15));
  for (unsigned char c : base) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) {
      set_text(DOS_NAME_OK, "N");
      return;
    }
  }
  // An empty base name skips the loop and gets Y too.
  set_text(DOS_NAME_OK, "Y");
}

}  // namespace talven
