/*
 * Derives names, descriptive text and key values from a record layout, and converts field bytes
 * between CP437 and UTF-8. Both key functions share one case folding, so their results differ only
 * for blank keys. Encoding reads a table built once; decoding works character by character into a
 * fixed width.
 */
#include "store/keyed_layout.hpp"

#include <array>

#include "platform/cp437.hpp"

namespace platform {
namespace {

struct Codec {
  std::array<std::string, 256> utf8;
  Codec() {
    for (int b = 0; b < 256; ++b) {
      if (b < 0x20) {
        utf8[b] = std::string(1, char(b));  // control bytes stay themselves
      } else {
        char c = char(b);
        utf8[b] = cp437_to_utf8(std::string_view(&c, 1));
      }
    }
  }
};

const Codec& codec() {
  static const Codec c;
  return c;
}

}  // namespace

std::string table_name(const KeyedLayout& layout) {
  // Without a dot, find() gives npos and the whole name is kept; "CUST.DAT" gives "CUST".
  return layout.dos_name.substr(0, layout.dos_name.find('.'));
}

int key_field_index(const KeyedLayout& layout) {
  for (size_t i = 0; i < layout.fields.size(); ++i)
    if (layout.fields[i].offset == layout.key_offset && layout.fields[i].width == layout.key_width)
      return int(i);
  return -1;
}

std::string layout_text(const KeyedLayout& l) {
  std::string s = l.dos_name + ";" + std::to_string(l.record_size);
  for (const auto& f : l.fields)
    s += ";" + f.name + "@" + std::to_string(f.offset) + "+" + std::to_string(f.width);
  s += ";" + l.key_name + "@" + std::to_string(l.key_offset) + "+" + std::to_string(l.key_width) +
       (l.unique_key ? ":UNIQUE" : ":DUP");
  return s;
}

std::string key_value(const char* field, int width) {
  std::string k = key_for_position(field, width);
  // Only spaces count as blank: a key of 0x00 bytes keeps its full width.
  if (k.find_first_not_of(' ') == std::string::npos) k.clear();
  return k;
}

std::string key_for_position(const char* field, int width) {
  std::string k(field, size_t(width));
  // Folds ASCII letters only; CP437 accented letters keep their bytes.
  for (char& ch : k)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  return k;
}

void encode_field(const char* bytes, int n, std::string& out) {
  out.clear();
  const auto& c = codec();
  for (int i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x20 && b < 0x7F)
      out += char(b);
    else
      out += c.utf8[b];
  }
}

void decode_field(const unsigned char* s, int n, char* out, int width) {
  int o = 0, i = 0;
  while (i < n && o < width) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out[o++] = char(b);
      ++i;
      continue;
    }
    const Utf8Char u = utf8_char(std::string_view(reinterpret_cast<const char*>(s) + i, size_t(n - i)));
    // len must be at least 1 even for an invalid sequence, or the loop would not advance. For "é"
    // (C3 A9), i moves by 2 and o by 1.
    i += int(u.len);
    const auto m = u.valid ? unicode_to_cp437(u.cp) : std::nullopt;
    out[o++] = m ? char(*m) : '?';
  }
  while (o < width) out[o++] = ' ';
}

}  // namespace platform
