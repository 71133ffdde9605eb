#include "data/files.hpp"
#include "run/run.hpp"
#include "shell/globals.hpp"

namespace talven {

std::string query_file_name(const char* queryfil, const char* ext) {
  return std::string(trim_right(std::string_view(queryfil, 8))) + ext;
}

void DOSFILYN() {
  const std::string base(trim_right(std::string_view(data::QUE().QUERYFIL, 8)));
  for (unsigned char c : base) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) {
      set_text(DOS_NAME_OK, "N");
      return;
    }
  }
  set_text(DOS_NAME_OK, "Y");
}

}  // namespace talven
