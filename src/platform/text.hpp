// Texts of the program's fixed-width, blank-padded fields.
#pragma once
#include <string_view>

namespace platform {

// The text without its trailing blanks (a field without its padding). A view of s.
constexpr std::string_view trim_right(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace platform
