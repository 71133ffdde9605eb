#include "report/file_names.hpp"

namespace report {

std::string query_base_name(std::string_view query_name) {
  std::string_view base = query_name.substr(0, 8);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return std::string(base);
}

std::string output_file_name(std::string_view query_name) { return query_base_name(query_name) + ".QRY"; }

std::string unusual_file_name(std::string_view query_name) { return query_base_name(query_name) + ".ERR"; }

}  // namespace report
