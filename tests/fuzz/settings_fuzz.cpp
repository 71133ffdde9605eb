// TALVEN.INI, whatever it holds: the server/volume prefix and the database setting.
//
// Checked: no crash, hang or undefined behaviour; the values come back trimmed, never empty
// where a default stands, and within one line of the file; a file whose first line of the
// name is a plain "SERVER_VOLUME_PREFIX=<value>" gives that value.
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"
#include "platform/settings.hpp"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void check_value(const std::string& v, bool may_be_empty, const char* what) {
  if (v.empty() && !may_be_empty) fuzz::fail(std::string(what) + " is empty");
  if (!v.empty() && (blank(v.front()) || blank(v.back()))) fuzz::fail(std::string(what) + " is not trimmed");
  if (v.find('\n') != std::string::npos) fuzz::fail(std::string(what) + " runs over a line end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto ini = fuzz::scratch_dir() / "TALVEN.INI";
  fuzz::write_file(ini, bytes);

  const std::string prefix = platform::server_volume_prefix_from(ini.string());
  check_value(prefix, false, "the prefix");
  const platform::DatabaseSetting db = platform::database_setting_from(ini.string());
  check_value(db.conninfo, true, "the connection string");
  check_value(db.schema, false, "the schema");

  // The first line, when it sets the prefix plainly, is the one that counts.
  const std::string_view name = "SERVER_VOLUME_PREFIX=";
  const size_t eol = bytes.find('\n');
  const std::string_view first = bytes.substr(0, eol);
  if (first.substr(0, name.size()) == name) {
    std::string_view value = first.substr(name.size());
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    if (!value.empty() && prefix != value) fuzz::fail("the first line's prefix was not taken");
  }
  return 0;
}
