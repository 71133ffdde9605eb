/*
 * Builds each name from one shared base, so two queries whose names agree in the first eight
 * characters also share their files.
 */
#include "report/file_names.hpp"

#include "data/files.hpp"
#include "platform/text.hpp"

namespace report {

std::string query_base_name(std::string_view query_name) {
  // Cutting comes before trimming: "TAX  REPORT" is cut to "TAX  REP", but "ANNUAL  REPORT" to
  // "ANNUAL  " and then "ANNUAL".
  return std::string(platform::trim_right(query_name.substr(0, 8)));
}

std::string output_file_name(std::string_view query_name) { return query_base_name(query_name) + ".QRY"; }

std::string unusual_file_name(std::string_view query_name) { return query_base_name(query_name) + ".ERR"; }

std::string log_file_name(std::string_view query_name) { return query_base_name(query_name) + ".LOG"; }

std::string output_file_name_of_buffer() {
  return output_file_name(std::string_view(data::QUE().QUERYFIL, sizeof data::QUE().QUERYFIL));
}

std::string log_file_name_of_buffer() {
  return log_file_name(std::string_view(data::QUE().QUERYFIL, sizeof data::QUE().QUERYFIL));
}

}  // namespace report
