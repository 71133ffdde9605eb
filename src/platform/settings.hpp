// The settings of TALVEN.INI, all of them in the table kSettings below. The first,
// SERVER_VOLUME_PREFIX: the file server and volume in the form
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
//
// A line of any other name is no setting: the commands name it on standard error and the
// program in a box at its start (unknown_settings_notice), and it changes nothing.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kSettingsFileName = "TALVEN.INI";
inline constexpr std::string_view kDefaultServerVolumePrefix = "ZEL/SYS";
inline constexpr int kDefaultHistoryRuns = 100;
inline constexpr int kMostHistoryRuns = 100000;

// Every setting of TALVEN.INI: its name, what stands when it is missing or empty, the values it
// takes, and what it means (the readers below and beside their users keep to this table).
struct Setting {
  std::string_view name;
  std::string_view fallback;
  std::string_view range;
  std::string_view meaning;
};
inline constexpr Setting kSettings[] = {
    {"SERVER_VOLUME_PREFIX", kDefaultServerVolumePrefix, "server/volume",
     "listing lines of the audit report that begin with it are never unusual"},
    {"DATABASE", "", "a libpq connection string (URI or keyword form), no password",
     "the PostgreSQL server of the data files and the run history; empty: the SQLite files here"},
    {"SCHEMA", "talven", "a PostgreSQL schema name", "the schema of the tables on that server"},
    {"HISTORY_RUNS", "100", "1..100000", "the runs kept per query in the run history (history_runs)"},
    {"GROUP_ACCESS", "DIRECTORY", "DIRECTORY, ON or OFF",
     "whether new files are group-readable and group-writable (group_access, platform/system.hpp)"},
};

// The names of the lines of the settings file at ini_path that name no setting of kSettings, in
// capitals, each once, in the order of the file (read as the values are: comments, sections and
// lines without '=' are no names).
std::vector<std::string> unknown_settings_from(const std::string& ini_path);

// The notice of the unknown names of TALVEN.INI in the current directory, e.g.
//     "UNKNOWN SETTING IN TALVEN.INI IGNORED: DATABSE"
//     "UNKNOWN SETTINGS IN TALVEN.INI IGNORED: DATABSE, SHEMA"
// or "" when every name is known (or there is no file).
std::string unknown_settings_notice();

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

// HISTORY_RUNS= of TALVEN.INI in the current directory: the runs kept per query in the run
// history, 1 to kMostHistoryRuns; a value that is no such number of at most 6 digits, or none,
// gives kDefaultHistoryRuns.
int history_runs();

// GROUP_ACCESS= of TALVEN.INI in the current directory, any case: ON, OFF, else DIRECTORY (also
// for other values and none).
enum class GroupAccess { Directory, On, Off };
GroupAccess group_access();

}  // namespace platform
