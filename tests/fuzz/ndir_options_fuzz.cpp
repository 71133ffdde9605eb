// NDIR's command line, whatever a saved query holds: the option parser, the dates of /UPDATE,
// and the wildcard patterns of the paths.
//
// Input: the command line after "NDIR", its words separated by blanks (a word may hold any other
// byte, as a quoted shell word does).
//
// Checked: no crash, hang or undefined behaviour; a result is either options or one message,
// and the message holds no control byte (it goes to the terminal); every path and filter comes
// from the words given; a day from a date is one calendar day long (23 to 25 hours); a pattern
// matches a name exactly when a plain search over all ways of matching says so.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "ndir/names.hpp"
#include "ndir/options.hpp"

namespace {

size_t one_char(std::string_view name, size_t at) {
  size_t len = 1;
  while (at + len < name.size() && (static_cast<unsigned char>(name[at + len]) & 0xC0) == 0x80 &&
         (static_cast<unsigned char>(name[at]) & 0x80))
    ++len;
  return len;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Every way of matching: '*' takes any run of whole characters, '?' one character, any other
// byte itself (ASCII letters regardless of case). "*.*" matches everything.
bool reference_match(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*") return true;
  // reach[n]: the name's first n bytes can be matched by the pattern so far.
  std::vector<char> reach(name.size() + 1, 0), next(name.size() + 1, 0);
  reach[0] = 1;
  for (char pc : pattern) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t n = 0; n <= name.size(); ++n) {
      if (!reach[n]) continue;
      if (pc == '*') {
        for (size_t m = n;; m += one_char(name, m)) {
          next[m] = 1;
          if (m >= name.size()) break;
        }
      } else if (n < name.size()) {
        if (pc == '?') next[n + one_char(name, n)] = 1;
        else if (upper(pc) == upper(name[n])) next[n + 1] = 1;
      }
    }
    reach.swap(next);
  }
  return reach[name.size()] != 0;
}

bool is_word(const std::vector<std::string>& words, const std::string& w) {
  for (const std::string& x : words)
    if (x == w) return true;
  return false;
}

void check_day(const std::string& text) {
  time_t start = 0, end = 0;
  if (!ndir::parse_day(text, start, end)) return;
  const double hours = std::difftime(end, start) / 3600.0;
  if (hours < 23 || hours > 25) fuzz::fail("the day of '" + text + "' is " + std::to_string(hours) + " hours long");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args(1);
  for (char c : line) {
    if (c == ' ') args.emplace_back();
    else args.back().push_back(c);
  }

  auto exists = [](const std::string& word) { return word.find('.') != std::string::npos; };
  const ndir::ParseResult r = ndir::parse_command_line(args, exists);
  if (r.ok != r.error.empty()) fuzz::fail("a result with both options and a message, or neither");
  for (unsigned char c : r.error)
    if (c < 0x20 || c == 0x7F) fuzz::fail("a control byte in the message: " + ndir::escaped(r.error));
  if (r.ok) {
    for (const std::string& p : r.options.paths)
      if (p.empty() || !is_word(args, p)) fuzz::fail("a path that is no word of the line");
    for (const ndir::OwnerFilter& o : r.options.owners)
      if (!is_word(args, o.name)) fuzz::fail("an owner that is no word of the line");
    for (const ndir::DateFilter& d : r.options.dates)
      if (d.day_start >= d.day_end) fuzz::fail("an /UPDATE day that ends before it starts");
  }

  for (const std::string& a : args) check_day(a);

  // The paths' patterns against the words as names.
  for (const std::string& pattern : args) {
    if (pattern.size() > 64 || !ndir::has_wildcard(pattern)) continue;
    for (const std::string& name : args) {
      if (name.size() > 64) continue;
      if (ndir::wildcard_match(pattern, name) != reference_match(pattern, name))
        fuzz::fail("'" + ndir::escaped(pattern) + "' against '" + ndir::escaped(name) + "'");
    }
  }
  return 0;
}
