/*
 * Builds a JSON string byte by byte; bytes from 0x80 up are copied unchanged, so the caller must
 * pass valid UTF-8.
 */
#include "app/command_output.hpp"

#include <cstdio>

namespace talven {

std::string json_string(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace talven
