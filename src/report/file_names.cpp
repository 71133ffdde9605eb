#include "report/file_names.hpp"

#include "platform/text.hpp"

namespace report {

std::string query_base_name(std::string_view query_name) {
  return std::string(platform::trim_right(query_name.substr(0, 8)));
}

std::string output_file_name(std::string_view query_name) { return query_base_name(query_name) + ".QRY"; }

std::string unusual_file_name(std::string_view query_name) { return query_base_name(query_name) + ".ERR"; }

}  // namespace report
