#include "platform/settings.hpp"

#include <cctype>
#include <fstream>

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

// The value of the first line of that name, or "" when none (or its value is empty).
std::string value_from(const std::string& ini_path, std::string_view name) {
  std::ifstream in(ini_path, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == ';' || l.front() == '#' || l.front() == '[') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (!same_name(trim(l.substr(0, eq)), name)) continue;
    return std::string(trim(l.substr(eq + 1)));
  }
  return {};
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

std::string setting_value(std::string_view name) { return value_from(std::string(kSettingsFileName), name); }

std::string server_volume_prefix() { return server_volume_prefix_from(std::string(kSettingsFileName)); }

}  // namespace platform
