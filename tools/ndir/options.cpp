/*
 * Turns the words of the command line into a ParseResult, walking them once from left to right. A
 * word without a leading slash goes to the paths as it stands; an option sets a flag or takes its
 * operands from the words that follow, moving the shared index past them. Small parsers for sizes,
 * dates, comparisons and sort keys report failure by returning false, and the walk stops at the
 * first word it can't accept. Dates become local-time intervals, so a filter can later compare
 * plain time_t values.
 */
#include "options.hpp"

#include "names.hpp"
#include "platform/system.hpp"

namespace ndir {
namespace {

using platform::upper;

// Without a match op keeps its old value, so a caller may rely on it only after true.
bool parse_compare(const std::string& word, Compare& op) {
  static const struct { const char* name; Compare op; } table[] = {
      {"EQ", Compare::EQ}, {"NE", Compare::NE}, {"GR", Compare::GR},
      {"GE", Compare::GE}, {"LT", Compare::LT}, {"LE", Compare::LE}};
  for (const auto& e : table)
    if (upper(word) == e.name) { op = e.op; return true; }
  return false;
}

bool parse_sort_key(const std::string& word, SortKey& key) {
  static const struct { const char* name; SortKey key; } table[] = {
      {"NAME", SortKey::NAME}, {"SIZE", SortKey::SIZE}, {"DATE", SortKey::DATE},
      {"OWNER", SortKey::OWNER}};
  for (const auto& e : table)
    if (upper(word) == e.name) { key = e.key; return true; }
  return false;
}

// Digits with optional thousands commas, up to 2^64 - 1.
bool parse_size(const std::string& text, uint64_t& value) {
  value = 0;
  bool any = false;
  for (char c : text) {
    // Commas are skipped wherever they stand, so "1,234" and "12,34" both read as 1234; commas
    // alone leave `any` false and are refused.
    if (c == ',') continue;
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap round unnoticed. With d = 5 the largest
    // value let through is 1844674407370955161, which gives 2^64 - 1 exactly.
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
    any = true;
  }
  return any;
}

// At most four digits are taken, so the result stays within 9999 and the int can't overflow.
bool parse_number(const std::string& s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

bool parse_day(const std::string& text, time_t& start, time_t& end) {
  // A separator opens a new part, so "5-/7" has an empty middle part, which parse_number refuses.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == '-' || c == '/') parts.emplace_back();
    else parts.back().push_back(c);
  }
  if (parts.size() != 3) return false;
  int a, b, c;
  if (!parse_number(parts[0], a) || !parse_number(parts[1], b) || !parse_number(parts[2], c))
    return false;
  int year, month, day;
  // The length of the first part picks the form: four digits put the year first, one or two the
  // month. "3-7-24" gives March 7, 2024, and "3-7-85" the same day of 1985.
  if (parts[0].size() == 4) {
    year = a; month = b; day = c;
  } else if (parts[0].size() <= 2 && (parts[2].size() == 2 || parts[2].size() == 4)) {
    month = a; day = b;
    year = parts[2].size() == 4 ? c : (c < 80 ? 2000 + c : 1900 + c);
  } else {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1900) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // With -1 mktime works out itself whether daylight saving time holds on that day.
  tm.tm_isdst = -1;
  start = std::mktime(&tm);
  // mktime turns a day that doesn't exist into a later one: 02-30-2024 comes back as March 1, so a
  // changed day or month gives the bad date away.
  if (start == static_cast<time_t>(-1) || tm.tm_mday != day || tm.tm_mon != month - 1) return false;
  std::tm next{};
  next.tm_year = year - 1900;
  next.tm_mon = month - 1;
  // mktime carries the extra day into the next month or year: December 32 becomes January 1.
  // Adding 86400 seconds would miss midnight on days when the clocks change.
  next.tm_mday = day + 1;
  next.tm_isdst = -1;
  end = std::mktime(&next);
  return end != static_cast<time_t>(-1);
}

ParseResult parse_command_line(const std::vector<std::string>& args,
                               const std::function<bool(const std::string&)>& path_exists) {
  ParseResult r;
  Options& o = r.options;
  size_t i = 0;
  // Returns a copy of r, so `return fail(...)` ends the parsing with the message and the options
  // met so far.
  auto fail = [&](std::string msg) {
    r.ok = false;
    r.error = std::move(msg);
    return r;
  };
  // The operand after args[i], or nothing at the end of the line.
  auto operand = [&](std::string& out) {
    if (i + 1 >= args.size()) return false;
    // Moves i onto the operand, so the loop's own step goes on behind it. The word is taken as it
    // is, even when it begins with '/'.
    out = args[++i];
    return true;
  };
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.empty()) continue;
    if (word[0] != '/') {
      o.paths.push_back(word);
      continue;
    }
    std::string name = upper(word.substr(1));
    if (name == "SUB") {
      o.subdirectories = true;
    } else if (name == "FO") {
      o.files_only = true;
    } else if (name == "ALLOC") {
      o.allocated = true;
    } else if (name == "HELP" || name == "H" || name == "?") {
      o.help = true;
    } else if (name == "REV") {
      o.reverse = true;
      // "/REV SORT key" reads as one request.
      if (i + 1 < args.size() && upper(args[i + 1]) == "SORT") {
        // Steps onto SORT, so that operand() takes the word after it as the key.
        ++i;
        std::string key;
        if (!operand(key)) return fail("/REV SORT needs a key: NAME, SIZE, DATE or OWNER");
        if (!parse_sort_key(key, o.sort))
          return fail("unknown sort key '" + escaped(key) + "': use NAME, SIZE, DATE or OWNER");
      }
    } else if (name == "SORT") {
      std::string key;
      if (!operand(key)) return fail("/SORT needs a key: NAME, SIZE, DATE or OWNER");
      if (!parse_sort_key(key, o.sort))
        return fail("unknown sort key '" + escaped(key) + "': use NAME, SIZE, DATE or OWNER");
    } else if (name == "SIZE") {
      std::string op, value;
      SizeFilter f{};
      if (!operand(op) || !parse_compare(op, f.op))
        return fail("/SIZE needs EQ, NE, GR, GE, LT or LE and a number of bytes");
      if (!operand(value) || !parse_size(value, f.value))
        return fail("/SIZE " + upper(op) + " needs a number of bytes");
      o.sizes.push_back(f);
    } else if (name == "OWNER") {
      std::string op, who;
      Compare c;
      // The order of the tests matters: c has no value until parse_compare has returned true.
      if (!operand(op) || !parse_compare(op, c) || (c != Compare::EQ && c != Compare::NE))
        return fail("/OWNER needs EQ or NE and a user name");
      if (!operand(who)) return fail("/OWNER " + upper(op) + " needs a user name");
      o.owners.push_back({c == Compare::EQ, who});
    } else if (name == "UPDATE") {
      std::string op, day;
      DateFilter f{};
      if (!operand(op)) return fail("/UPDATE needs BEF, AFT or EQ and a date");
      std::string u = upper(op);
      if (u == "BEF") f.kind = DateFilter::BEFORE;
      else if (u == "AFT") f.kind = DateFilter::AFTER;
      else if (u == "EQ") f.kind = DateFilter::ON;
      else return fail("/UPDATE needs BEF, AFT or EQ and a date");
      if (!operand(day) || !parse_day(day, f.day_start, f.day_end))
        return fail("/UPDATE " + u + " needs a date as mm-dd-yy, mm-dd-yyyy or yyyy-mm-dd");
      o.dates.push_back(f);
    } else if (word.find('/', 1) != std::string::npos || path_exists(word)) {
      // "/usr/lib" is a path by its second slash, while "/tmp" depends on path_exists. A path
      // spelled like an option, such as "/sub", was taken as the option above.
      o.paths.push_back(word);
    } else {
      return fail("unknown option '" + escaped(word) + "' (NDIR /HELP lists the options)");
    }
  }
  r.ok = true;
  return r;
}

}  // namespace ndir
