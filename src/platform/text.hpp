// Texts of the program's fixed-width, blank-padded fields.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// The text without its trailing blanks (a field without its padding). A view of s.
constexpr std::string_view trim_right(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The text without its outer blanks, cut to width and centred in width characters:
// (width + 1 - L) / 2 blanks before it, so an odd blank goes to the left.
inline std::string centred(std::string_view text, int width) {
  const size_t a = text.find_first_not_of(' ');
  std::string_view t = a == std::string_view::npos ? std::string_view() : trim_right(text.substr(a));
  t = t.substr(0, size_t(width));
  std::string out(size_t((width + 1 - int(t.size())) / 2), ' ');
  out += t;
  out.resize(size_t(width), ' ');
  return out;
}

}  // namespace platform
