/*
 * Looks settings up by reading the file afresh on each call, with nothing cached. each_line does
 * the parsing and hands trimmed names and values to a callback: value_from stops at the first
 * match, while unknown_settings_from goes through the whole file. The functions without a path
 * pass the bare file name, so they follow the process's current directory. Missing or unusable
 * values give a default, not an error.
 */
#include "platform/settings.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "platform/system.hpp"

namespace platform {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Calls line(name, value) for every line of the file that sets a name, in order, until it
// returns true; true when one did.
template <typename Line>
bool each_line(const std::string& ini_path, Line line) {
  std::ifstream in(ini_path, std::ios::binary);
  std::string text;
  // A file that did not open leaves the stream failed, so the loop is skipped and the result is
  // that of an empty file.
  while (in && std::getline(in, text)) {
    std::string_view l = trim(text);
    if (l.empty() || l.front() == ';' || l.front() == '#' || l.front() == '[') continue;
    // Only the first '=' splits the line, so a value may hold more of them: DATABASE=host=h
    // dbname=d gives "host=h dbname=d".
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (line(trim(l.substr(0, eq)), trim(l.substr(eq + 1)))) return true;
  }
  return false;
}

// The value of the first line of that name, or "" when none (or its value is empty).
std::string value_from(const std::string& ini_path, std::string_view name) {
  std::string value;
  each_line(ini_path, [&](std::string_view n, std::string_view v) {
    if (!same_name(n, name)) return false;
    // Copied because v points into each_line's buffer, which does not outlive that call.
    value = std::string(v);
    // Stops even on an empty value, so SCHEMA= followed by SCHEMA=x still gives the default
    // schema.
    return true;
  });
  return value;
}

}  // namespace

std::string server_volume_prefix_from(const std::string& ini_path) {
  std::string v = value_from(ini_path, "SERVER_VOLUME_PREFIX");
  return v.empty() ? std::string(kDefaultServerVolumePrefix) : v;
}

DatabaseSetting database_setting_from(const std::string& ini_path) {
  DatabaseSetting s{value_from(ini_path, "DATABASE"), value_from(ini_path, "SCHEMA")};
  if (s.schema.empty()) s.schema = std::string(kDefaultSchema);
  return s;
}

DatabaseSetting database_setting() { return database_setting_from(std::string(kSettingsFileName)); }

int history_runs() {
  const std::string v = value_from(std::string(kSettingsFileName), "HISTORY_RUNS");
  // The limit of six digits keeps std::stoi within int. 0100 gives 100, while 0 and 100001 pass
  // here but fail the range check below.
  const bool number = !v.empty() && v.size() <= 6 &&
                      std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!number) return kDefaultHistoryRuns;
  const int n = std::stoi(v);
  return n >= 1 && n <= kMostHistoryRuns ? n : kDefaultHistoryRuns;
}

GroupAccess group_access() {
  const std::string v = upper(value_from(std::string(kSettingsFileName), "GROUP_ACCESS"));
  return v == "ON" ? GroupAccess::On : v == "OFF" ? GroupAccess::Off : GroupAccess::Directory;
}

std::vector<std::string> unknown_settings_from(const std::string& ini_path) {
  std::vector<std::string> unknown;
  each_line(ini_path, [&](std::string_view n, std::string_view) {
    if (n.empty()) return false;
    for (const Setting& known : kSettings)
      if (same_name(n, known.name)) return false;
    std::string name = upper(n);
    // The name is already in capitals, so Shema and SHEMA are listed once, at the place of the
    // first.
    for (const std::string& u : unknown)
      if (u == name) return false;
    unknown.push_back(std::move(name));
    return false;
  });
  return unknown;
}

std::string unknown_settings_notice() {
  const std::vector<std::string> unknown = unknown_settings_from(std::string(kSettingsFileName));
  if (unknown.empty()) return {};
  std::string names;
  for (const std::string& n : unknown) names += (names.empty() ? "" : ", ") + n;
  return std::string(unknown.size() == 1 ? "UNKNOWN SETTING" : "UNKNOWN SETTINGS") + " IN " +
         std::string(kSettingsFileName) + " IGNORED: " + names;
}

std::string server_volume_prefix() { return server_volume_prefix_from(std::string(kSettingsFileName)); }

}  // namespace platform
