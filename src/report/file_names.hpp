// Names of a query's files in the current directory, formed from the query name: the first
// eight characters of the name with trailing blanks removed, then the extension. This is the
// one rule for them: the run, the DOS-name message, the report builder, moving the report into
// place, viewing and printing all take their names from here.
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

// The messages the query's command wrote on its standard error: query_base_name + ".LOG".
std::string log_file_name(std::string_view query_name);

// The same names for the query in the QUERY record buffer (QUE:QUERYFIL).
std::string output_file_name_of_buffer();
std::string log_file_name_of_buffer();

}  // namespace report
