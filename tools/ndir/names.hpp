// Names as the listing shows them: code page 437 text, wildcard patterns, case-blind comparison.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace ndir {

// Appends the host name `raw` (UTF-8 as a rule) to `out` as code page 437 bytes, one byte per
// character: printable ASCII as is, other characters the code page has as their byte, characters
// it lacks as '?'. Control characters (below 32 and 127) and bytes that are not valid UTF-8 become
// '?' each. Returns true when such a control character or invalid byte was met.
bool append_cp437(std::string_view raw, std::string& out);

// `raw` for a message on standard error: control characters and invalid UTF-8 bytes are written
// as \xNN, everything else is kept.
std::string escaped(std::string_view raw);

// True when the ASCII letters of a and b agree regardless of case and all other bytes are equal.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// True when `pattern` contains a wildcard ('*' or '?').
bool has_wildcard(std::string_view pattern);

// Matches `name` against a wildcard pattern regardless of ASCII case: '*' stands for any run of
// characters, '?' for exactly one character (a whole UTF-8 sequence); the pattern "*.*" matches
// every name, dotted or not.
bool wildcard_match(std::string_view pattern, std::string_view name);

// The decimal digits of `value` with a comma between the thousands: 1234567 -> "1,234,567".
std::string with_commas(uint64_t value);

}  // namespace ndir
