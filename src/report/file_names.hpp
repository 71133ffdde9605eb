// Names of a query's files in the current directory, formed from the query name: the first
// eight characters of the name with trailing blanks removed, then the extension.
#pragma once
#include <string>
#include <string_view>

namespace report {

// The first 8 characters of query_name (fewer if it is shorter), trailing blanks removed.
// Characters are taken as stored: "USERDIRECTORY" -> "USERDIRE", "BIG FILES" -> "BIG FILE".
std::string query_base_name(std::string_view query_name);

// The query's output file: query_base_name + ".QRY" ("MONTHLY" -> "MONTHLY.QRY"). At most 12
// characters. Holds the raw listing after the query command, the report after the build.
std::string output_file_name(std::string_view query_name);

// The unusual-occurrences file: query_base_name + ".ERR" ("MONTHLY" -> "MONTHLY.ERR").
std::string unusual_file_name(std::string_view query_name);

}  // namespace report
