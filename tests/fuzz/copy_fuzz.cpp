// The program's own COPY and ERASE, with any arguments: "A+B", "A + B", switches, a directory
// as the destination, "> F" redirections, names of every byte.
//
// Input: one byte that chooses COPY (even) or ERASE (odd), then the rest of the command text.
// The commands run in a scratch directory holding a few files and a folder; a text that could
// name a file outside it (a path from the root, "..", a slash but in a switch) is passed over.
//
// Checked: no crash, hang, leak or undefined behaviour, no file descriptor left open; a command
// that succeeds says nothing and one that fails says why (unless its messages are redirected);
// a COPY that fails leaves every file as it was; an ERASE that succeeds leaves none of its names.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "platform/command.hpp"

namespace fs = std::filesystem;

namespace {

bool blank_or_control(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank_or_control(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !blank_or_control(s[i])) ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

std::string upper(std::string s) {
  for (char& c : s) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  return s;
}

bool is_switch(const std::string& w) {
  const std::string u = upper(w);
  return u == "/A" || u == "/B" || u == "/V" || u == "/Y" || u == "/-Y";
}

// True when every name the words can give stays inside the current directory.
bool stays_inside(const std::vector<std::string>& words, bool copy) {
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool after_redirect = words[i - 1] == ">" || words[i - 1] == ">>";
    if (copy && is_switch(w) && !after_redirect) continue;
    size_t from = 0;
    while (from < w.size() && w[from] == '>') ++from;
    std::string rest = w.substr(from);
    size_t start = 0;
    for (;;) {
      const size_t plus = rest.find('+', start);
      const std::string part = rest.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
      if (part.find('/') != std::string::npos || part == "..") return false;
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
  }
  return true;
}

using Snapshot = std::map<std::string, std::string>;  // path -> contents ("<dir>" for folders)

Snapshot snapshot(const fs::path& top) {
  Snapshot s;
  for (const auto& e : fs::recursive_directory_iterator(top))
    s[e.path().string()] = e.is_directory() ? std::string("<dir>") : fuzz::read_file(e.path());
  return s;
}

// The scratch folder top/box, the current directory, with its files as every run finds them.
void fresh_box(const fs::path& top, const fs::path& box) {
  fs::remove_all(top);
  fs::create_directories(box / "D");
  fuzz::write_file(box / "A", "alpha\r\n");
  fuzz::write_file(box / "B", "bravo");
  fuzz::write_file(box / "TEMP.FIL", "report\r\n\f\r\n");
  fuzz::write_file(box / "X.ERR", "");
  fuzz::write_file(box / "D" / "A", "in the folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 512) return -1;
  const bool copy = (data[0] & 1) == 0;
  const std::string text = std::string(copy ? "COPY " : "ERASE ") +
                           std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> words = words_of(text);
  if (!stays_inside(words, copy)) return -1;

  static const fs::path top = fuzz::scratch_dir() / "copy";
  static const fs::path box = top / "box";
  fresh_box(top, box);
  fuzz::InDirectory in_box(box);
  const Snapshot before = snapshot(top);
  const int fds = fuzz::open_fds();

  std::string message;
  const int rc = platform::run_command(text, &message);

  if (fuzz::open_fds() != fds) fuzz::fail("a file descriptor left open by: " + text);
  bool redirected = false;
  for (const std::string& w : words) redirected = redirected || w[0] == '>';
  if (rc == 0 && !message.empty()) fuzz::fail("success with a message: " + message);
  if (rc != 0 && message.empty() && !redirected) fuzz::fail("a failure without a message: " + text);
  if (copy && rc != 0 && !redirected && snapshot(top) != before) fuzz::fail("a failed COPY changed files: " + text);
  if (!copy && rc == 0 && !redirected)
    for (size_t i = 1; i < words.size(); ++i)
      if (fs::symlink_status(words[i]).type() != fs::file_type::not_found)
        fuzz::fail("ERASE succeeded but left " + words[i]);
  return 0;
}
