// The system's one setting, SERVER_VOLUME_PREFIX: the file server and volume in the form
// server/volume ("ZEL/SYS" unless set). Listing lines of the audit report that begin with it
// are never counted as unusual.
//
// Where it is kept: the plain text file TALVEN.INI in the current (data) directory, the
// directory of QUERY.DAT and PRINTERS.DAT, so every station that works in that directory
// uses the same value. The file holds lines of the form
//     SERVER_VOLUME_PREFIX=ZEL/SYS
// The name is matched without regard to case, blanks around the name and the value are
// dropped, a CR before the line end is dropped, and lines starting with ';' or '#' and
// "[section]" lines are ignored, as are lines of other names. The first line of the name
// counts. A missing or unreadable file, no such line, or an empty value give the default.
#pragma once
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kSettingsFileName = "TALVEN.INI";
inline constexpr std::string_view kDefaultServerVolumePrefix = "ZEL/SYS";

// The value from TALVEN.INI in the current directory (read on every call), else the default.
std::string server_volume_prefix();

// Where the data files are kept, from the same TALVEN.INI:
//     DATABASE=postgresql://talven@dbhost:5432/talven?sslmode=verify-full
//     SCHEMA=talven
// DATABASE= is a libpq connection string (URI or keyword form); without it (or empty) the data
// files are the SQLite files in the current directory. SCHEMA= names the PostgreSQL schema that
// holds the two tables ("talven" unless set), so one database can serve several data
// directories. A password never stands here: libpq's ~/.pgpass, PGPASSFILE or a service file
// supply it.
inline constexpr std::string_view kDefaultSchema = "talven";
struct DatabaseSetting {
  std::string conninfo;  // empty: SQLite files
  std::string schema;
};
DatabaseSetting database_setting();
DatabaseSetting database_setting_from(const std::string& ini_path);

// The same, from the settings file at this path.
std::string server_volume_prefix_from(const std::string& ini_path);

// The value of any other setting of TALVEN.INI in the current directory, by the same rules
// ("" when there is none), e.g. HISTORY_RUNS=, the runs kept per query in the run history.
std::string setting_value(std::string_view name);

}  // namespace platform
