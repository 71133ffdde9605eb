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

}  // namespace

std::string server_volume_prefix_from(const std::string& ini_path) {
  std::ifstream in(ini_path, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == ';' || l.front() == '#' || l.front() == '[') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (!same_name(trim(l.substr(0, eq)), "SERVER_VOLUME_PREFIX")) continue;
    std::string_view value = trim(l.substr(eq + 1));
    if (value.empty()) break;
    return std::string(value);
  }
  return std::string(kDefaultServerVolumePrefix);
}

std::string server_volume_prefix() { return server_volume_prefix_from(std::string(kSettingsFileName)); }

}  // namespace platform
