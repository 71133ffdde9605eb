// What every store of this program's files agrees on, the data files and the run history alike:
// how a file says it is one of ours, and the keys of the locks their stations meet on, on the
// server. Defined here once, so that two files never disagree about them.
#pragma once

#include <cstdint>
#include <string>

namespace platform::store_ids {

// The SQLite files' application id ("TALV").
inline constexpr int32_t kApplicationId = 0x54414C56;
// The table that names a file (or, on the server, each table of a schema) and its format.
inline constexpr const char* kFileTable = "TALVEN_FILE";
// The marks of held records and exclusive opens.
inline constexpr const char* kMarksTable = "TALVEN_MARKS";
// On the server: the schema's version, and the key stamps of its data files.
inline constexpr const char* kVersionTable = "TALVEN_VERSION";
// The rule the keys are made by (key_value: small letters a to z as capitals, the field's code
// page 437 bytes otherwise as they are); a file whose keys were checked under another rule has
// them checked again.
inline constexpr const char* kKeyRule = "1";
// The version of the schema this program makes and reads (keyed_postgres.cpp tells the versions).
inline constexpr int kSchemaVersion = 2;

// Classes of the server's advisory locks (the first of their two keys):
inline constexpr int32_t kTokenClass = 0x54414C56;    // "TALV": a connection's liveness token
inline constexpr int32_t kFileClass = 0x54414C57;     // "TALW": a file's writes, a schema's creation
inline constexpr int32_t kHistoryClass = 0x54414C58;  // "TALX": the adding of runs to the history

// A stored version number's text (FORMAT, VERSION, SCHEMA) as a number: 1 to 999999999, and -1
// for a text that is no version number.
inline long long version_number(const std::string& t) {
  long long n = 0;
  if (t.empty() || t.size() > 9) return -1;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The longest name the server keeps whole (in bytes); a longer one it cuts without a word.
inline constexpr int kServerNameLimit = 63;

}  // namespace platform::store_ids
