// The NDIR command line: paths and slash options, case-insensitive.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace ndir {

enum class Compare { EQ, NE, GR, GE, LT, LE };

struct SizeFilter {
  Compare op;
  uint64_t value;
};

struct OwnerFilter {
  bool equal;        // EQ when true, NE when false
  std::string name;  // user name (compared regardless of case) or numeric uid
};

// Last-modified test against one local calendar day [day_start, day_end).
struct DateFilter {
  enum Kind { BEFORE, AFTER, ON } kind;
  time_t day_start;
  time_t day_end;
};

enum class SortKey { NAME, SIZE, DATE, OWNER };

struct Options {
  std::vector<std::string> paths;  // as given; none means the current directory
  bool subdirectories = false;     // /SUB
  bool files_only = false;         // /FO
  bool help = false;               // /HELP, /H, /?
  bool reverse = false;            // /REV
  bool allocated = false;          // /ALLOC: sizes are the bytes allocated on disk
  SortKey sort = SortKey::NAME;    // /SORT
  std::vector<SizeFilter> sizes;   // /SIZE, all must hold
  std::vector<OwnerFilter> owners; // /OWNER, all must hold
  std::vector<DateFilter> dates;   // /UPDATE, all must hold

  // True when a /SIZE, /OWNER or /UPDATE filter is given.
  bool filtering() const { return !sizes.empty() || !owners.empty() || !dates.empty(); }
};

struct ParseResult {
  bool ok = false;
  std::string error;  // when !ok: the message for standard error (no program name, no newline)
  Options options;
};

// Parses the arguments after the program name. A word beginning with '/' is an option when it
// names one (case ignored); otherwise it is a path when it holds a further '/' or when
// path_exists(word) says so, and an unknown option when not. Options take their operands as the
// following words. Never throws for bad input: errors come back in the result.
ParseResult parse_command_line(const std::vector<std::string>& args,
                               const std::function<bool(const std::string&)>& path_exists);

// Parses a date as mm-dd-yy, mm-dd-yyyy or yyyy-mm-dd ('-' or '/' between the parts; two-digit
// years 00..79 are 2000..2079, 80..99 are 1980..1999) into the local day [start, end).
// Returns false when the text is not such a date or the day does not exist.
bool parse_day(const std::string& text, time_t& start, time_t& end);

}  // namespace ndir
