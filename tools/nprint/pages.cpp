/*
 * Cuts DOS report bytes into pages in one pass: bytes gather in a line, lines in a page, and pages
 * with something visible in the result. Bytes stay unconverted until the text is asked for, so
 * widths count one column per byte. A separate routine cleans text that is already UTF-8.
 */
#include "pages.hpp"

#include <utility>

#include "platform/cp437.hpp"

namespace nprint {
namespace {

bool visible_in(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    for (char c : l)
      if (c != ' ' && c != '\0') return true;
  return false;
}

}  // namespace

std::string PrintPages::utf8_text() const {
  std::string out;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) out += '\f';
    for (const auto& line : pages[i]) out += platform::cp437_to_utf8(line) + "\n";
  }
  return out;
}

PrintPages print_pages(std::string_view dos) {
  if (!dos.empty() && dos.back() == '\x1a') dos.remove_suffix(1);
  PrintPages result;
  std::vector<std::string> page;
  std::string line;
  int column = 0;
  bool after_form_feed = false;
  auto end_line = [&] {
    page.push_back(line);
    if (column > result.widest) result.widest = column;
    line.clear();
    column = 0;
  };
  // Text with no line end before the form feed still counts as the page's last line.
  auto end_page = [&] {
    if (!line.empty()) end_line();
    if (visible_in(page)) {
      if (int(page.size()) > result.most_lines) result.most_lines = int(page.size());
      result.pages.push_back(std::move(page));
    }
    // Drops a blank page's lines, and gives the moved-from vector a known empty state.
    page.clear();
  };
  for (size_t i = 0; i < dos.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(dos[i]);
    // Leaves after_form_feed set, so the LF of "\f\r\n" is still dropped.
    if (c == '\r' && i + 1 < dos.size() && dos[i + 1] == '\n') continue;
    if (c == '\n') {
      if (after_form_feed) {
        after_form_feed = false;
        continue;
      }
      end_line();
      continue;
    }
    after_form_feed = false;
    if (c == '\f') {
      end_page();
      after_form_feed = true;
    } else if (c == '\t') {
      // Adds at least one blank: column 3 goes to 8, column 8 to 16.
      do {
        line += ' ';
        ++column;
      } while (column % 8 != 0);
    } else {
      line += char(c);
      ++column;
    }
  }
  end_page();
  return result;
}

std::string visible_utf8(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; ok && k < len; ++k) {
      const unsigned char f = static_cast<unsigned char>(text[i + k]);
      if ((f & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (f & 0x3F);
    }
    if (!ok) {
      out += '?';
      // Skips one byte only, so 0xE2 'A' gives "?A".
      ++i;
      continue;
    }
    // 0xC2 0x85 decodes to (2 << 6) | 5 = 0x85, giving one '?'.
    if (cp < 0x20 || cp == 0x7F)
      out += platform::cp437_to_utf8(std::string(1, char(cp)));
    else if (cp >= 0x80 && cp < 0xA0)
      out += '?';
    else
      out.append(text, i, size_t(len));
    i += len;
  }
  return out;
}

}  // namespace nprint
