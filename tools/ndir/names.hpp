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
// The same; `lossy` is set when any character of raw became '?' (a control character, a byte
// that is not valid UTF-8, or a character the code page lacks), so that the text shown does not
// tell raw from other names.
bool append_cp437(std::string_view raw, std::string& out, bool& lossy);

// Appends the exact name `raw` as the listing's tail carries it: UTF-8 text in which control
// characters (C0, DEL and C1, each byte), bytes that are not valid UTF-8, and a backslash that
// begins "\x" and two hex digits are written as \xNN (capital hex digits); the rest is kept.
void append_exact(std::string_view raw, std::string& out);

// True when the name shown (its code page 437 text, lossy as append_cp437 says) does not give
// back raw exactly: it lost characters, raw ends with a blank (the name column is filled with
// blanks), or raw holds what append_exact would read as an escape.
bool needs_exact(std::string_view raw, bool lossy);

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
