// The web page's readers of outside bytes: a report file as NAME.QRY holds it (the input up to
// its first line holding only "~") made into the page's folded blocks, and the rest of the input
// as an exact name and as a code page 437 text put into a table cell.
//
// Checked: no crash, hang or undefined behaviour; outside the page's own tags the text holds no
// "<", ">", quote or apostrophe and no control byte but the line feed, every "&" starts a
// character reference, and it is valid UTF-8; a block per page that holds anything, all folded,
// and every line of the report in its block.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/html_report.hpp"
#include "common.hpp"

namespace {

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Text meant to be HTML text only: no markup, references whole, no control byte but LF.
void check_text(std::string_view text, const char* what) {
  if (!valid_utf8(text)) fuzz::fail(std::string(what) + ": not UTF-8");
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '<' || c == '>' || c == '"' || c == '\'') fuzz::fail(std::string(what) + ": markup character unescaped");
    if ((c < 0x20 && c != '\n') || c == 0x7F) fuzz::fail(std::string(what) + ": a control byte");
    if (c == '&') {
      const size_t end = text.find(';', i);
      const std::string_view ref = text.substr(i, end == std::string_view::npos ? 0 : end - i + 1);
      if (ref != "&amp;" && ref != "&lt;" && ref != "&gt;" && ref != "&quot;" && ref != "&#39;")
        fuzz::fail(std::string(what) + ": a bare &");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find("\n~\n");
  const std::string_view report = cut == std::string_view::npos ? input : input.substr(0, cut + 1);
  const std::string_view name = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 3);

  size_t count = 0, longest = 0;
  const std::string blocks = talven::report_blocks(report, &count, &longest);
  // Its own tags taken away, the blocks are text.
  size_t at = 0, seen = 0, lines = 0;
  const std::string open = "<details class=\"page\"><summary>", middle = "</summary><pre>", close = "</pre></details>\n";
  while (at < blocks.size()) {
    if (blocks.compare(at, open.size(), open) != 0) fuzz::fail("a block does not start as a folded block");
    const size_t label_end = blocks.find(middle, at + open.size());
    if (label_end == std::string::npos) fuzz::fail("a block without its label's end");
    check_text(std::string_view(blocks).substr(at + open.size(), label_end - at - open.size()), "label");
    const size_t text_at = label_end + middle.size();
    const size_t end = blocks.find(close, text_at);
    if (end == std::string::npos) fuzz::fail("a block without its end");
    const std::string_view text = std::string_view(blocks).substr(text_at, end - text_at);
    check_text(text, "report text");
    if (text.empty()) fuzz::fail("an empty block");
    size_t n = 0;
    for (char c : text) n += c == '\n';
    if (n > longest) fuzz::fail("a block longer than the longest");
    lines += n;
    ++seen;
    at = end + close.size();
  }
  if (seen != count) fuzz::fail("blocks counted " + std::to_string(count) + ", made " + std::to_string(seen));
  // Every line of the report that holds anything but blanks is in a block.
  size_t report_lines = 0;
  for (size_t i = 0; i < report.size();) {
    size_t e = report.find('\n', i);
    if (e == std::string_view::npos) e = report.size();
    std::string_view line = report.substr(i, e - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line != "\f" && line.find_first_not_of(' ') != std::string_view::npos && !line.empty()) ++report_lines;
    i = e + 1;
  }
  if (lines < report_lines) fuzz::fail("lines of the report left out of its blocks");

  std::string cell;
  talven::append_exact_html(cell, name);
  check_text(cell, "exact name");
  cell.clear();
  talven::append_html(cell, name);
  check_text(cell, "code page text");
  return 0;
}
