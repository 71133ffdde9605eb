#include "pdf.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "platform/cp437.hpp"

namespace nprint {
namespace {

// Big-endian reads from the font file; out of range reads give 0 and mark the file bad.
struct Reader {
  const std::string& s;
  bool bad = false;
  uint32_t u(size_t at, int bytes) {
    if (at + size_t(bytes) > s.size()) {
      bad = true;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + size_t(i)]);
    return v;
  }
  uint16_t u16(size_t at) { return uint16_t(u(at, 2)); }
  int16_t s16(size_t at) { return int16_t(u16(at)); }
  uint32_t u32(size_t at) { return u(at, 4); }
};

struct Tables {
  size_t head = 0, hhea = 0, hmtx = 0, cmap = 0;
};

// Glyph index of a Unicode character through a format 4 cmap subtable at `at`.
int glyph_of(Reader& r, size_t at, char32_t cp) {
  if (cp > 0xFFFF) return 0;
  const size_t segs = r.u16(at + 6) / 2;
  const size_t ends = at + 14, starts = ends + segs * 2 + 2, deltas = starts + segs * 2,
               ranges = deltas + segs * 2;
  for (size_t i = 0; i < segs; ++i) {
    if (cp > r.u16(ends + i * 2)) continue;
    const uint16_t start = r.u16(starts + i * 2);
    if (cp < start) return 0;
    const uint16_t delta = r.u16(deltas + i * 2), range = r.u16(ranges + i * 2);
    if (range == 0) return uint16_t(cp + delta);
    const uint16_t g = r.u16(ranges + i * 2 + range + (cp - start) * 2);
    return g == 0 ? 0 : uint16_t(g + delta);
  }
  return 0;
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
  return buf;
}

// A PDF file being written: numbered objects and their offsets for the cross-reference.
class Document {
 public:
  int reserve() {
    offsets_.push_back(0);
    return int(offsets_.size());
  }
  void object(int id, const std::string& body) {
    offsets_[size_t(id - 1)] = out_.size();
    out_ += std::to_string(id) + " 0 obj\n" + body + "\nendobj\n";
  }
  void stream(int id, const std::string& dict_entries, const std::string& data) {
    object(id, "<< /Length " + std::to_string(data.size()) + dict_entries + " >>\nstream\n" + data +
                   "\nendstream");
  }
  std::string finish(int root) {
    const size_t xref = out_.size();
    out_ += "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets_) {
      char line[24];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
      out_ += line;
    }
    out_ += "trailer\n<< /Size " + std::to_string(offsets_.size() + 1) + " /Root " + std::to_string(root) +
            " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return std::move(out_);
  }

 private:
  std::string out_ = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets_;
};

}  // namespace

std::optional<Font> load_font(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Font f;
  f.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  Reader r{f.file};
  const uint32_t version = r.u32(0);
  if (version != 0x00010000 && version != 0x74727565) return std::nullopt;  // TrueType outlines
  Tables t;
  const unsigned count = r.u16(4);
  for (unsigned i = 0; i < count; ++i) {
    const size_t rec = 12 + size_t(i) * 16;
    const std::string tag = f.file.substr(std::min(rec, f.file.size()), 4);
    const size_t off = r.u32(rec + 8);
    if (tag == "head") t.head = off;
    if (tag == "hhea") t.hhea = off;
    if (tag == "hmtx") t.hmtx = off;
    if (tag == "cmap") t.cmap = off;
  }
  if (r.bad || !t.head || !t.hhea || !t.hmtx || !t.cmap) return std::nullopt;
  const double em = r.u16(t.head + 18);
  if (em <= 0) return std::nullopt;
  auto milli = [&](int v) { return int(v * 1000.0 / em); };
  for (int k = 0; k < 4; ++k) f.bbox[k] = milli(r.s16(t.head + 36 + size_t(k) * 2));
  f.ascent = milli(r.s16(t.hhea + 4));
  f.descent = milli(r.s16(t.hhea + 6));
  // The Unicode subtable (Windows, Unicode BMP) of format 4.
  size_t sub = 0;
  const unsigned subtables = r.u16(t.cmap + 2);
  for (unsigned i = 0; i < subtables && !sub; ++i) {
    const size_t rec = t.cmap + 4 + size_t(i) * 8;
    const size_t off = t.cmap + r.u32(rec + 4);
    if (r.u16(rec) == 3 && r.u16(rec + 2) == 1 && r.u16(off) == 4) sub = off;
  }
  if (!sub || r.bad) return std::nullopt;
  for (int b = 0; b < 256; ++b) f.glyph[b] = glyph_of(r, sub, platform::cp437_to_unicode(uint8_t(b)));
  const unsigned metrics = r.u16(t.hhea + 34);
  const unsigned m = std::min<unsigned>(unsigned(f.glyph['M']), metrics ? metrics - 1 : 0);
  f.advance = r.u16(t.hmtx + size_t(m) * 4) * 1000.0 / em;
  if (r.bad || f.glyph['M'] == 0 || f.advance <= 0) return std::nullopt;
  std::string base = path.substr(path.find_last_of('/') + 1);
  base = base.substr(0, base.find('.'));
  for (char c : base)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') f.name += c;
  if (f.name.empty()) f.name = "Mono";
  return f;
}

std::optional<Font> find_monospaced_font() {
  for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                           "/usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf",
                           "/usr/share/fonts/truetype/freefont/FreeMono.ttf",
                           "/usr/share/fonts/dejavu/DejaVuSansMono.ttf"}) {
    if (auto f = load_font(path)) return f;
  }
  return std::nullopt;
}

std::string render_pdf(const PrintPages& pages, const Font& font, double width, double height) {
  const double margin = 36;
  const double area_w = width - 2 * margin, area_h = height - 2 * margin;
  const int lines = std::clamp(pages.most_lines, 64, 132), columns = std::clamp(pages.widest, 80, 200);
  // Sheets: one per page; only a page beyond 132 lines flows onto more sheets, and only a
  // line beyond 200 characters onto more lines (a raw listing rather than a report).
  std::vector<std::vector<std::string_view>> sheets;
  for (const auto& page : pages.pages) {
    std::vector<std::string_view> flowed;
    for (const auto& line : page) {
      std::string_view rest = line;
      do {
        flowed.push_back(rest.substr(0, size_t(columns)));
        rest.remove_prefix(std::min(rest.size(), size_t(columns)));
      } while (!rest.empty());
    }
    for (size_t at = 0; at < flowed.size(); at += size_t(lines))
      sheets.emplace_back(flowed.begin() + long(at), flowed.begin() + long(std::min(flowed.size(), at + size_t(lines))));
  }
  const double leading = area_h / lines;
  const double size = std::min(leading / 1.15, area_w / (columns * font.advance / 1000.0));
  const double first = height - margin - size * font.ascent / 1000.0;

  Document doc;
  const int catalog = doc.reserve(), tree = doc.reserve(), type0 = doc.reserve(), cid = doc.reserve(),
            descriptor = doc.reserve(), file = doc.reserve(), to_unicode = doc.reserve(),
            cid_to_gid = doc.reserve();
  std::vector<int> page_ids;
  for (size_t i = 0; i < sheets.size(); ++i) page_ids.push_back(doc.reserve());

  doc.object(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  std::string kids;
  for (int id : page_ids) kids += std::to_string(id) + " 0 R ";
  doc.object(tree, "<< /Type /Pages /Count " + std::to_string(page_ids.size()) + " /Kids [" + kids + "] >>");
  const std::string ps_name = "/" + font.name;
  doc.object(type0, "<< /Type /Font /Subtype /Type0 /BaseFont " + ps_name + " /Encoding /Identity-H /DescendantFonts [" +
                        std::to_string(cid) + " 0 R] /ToUnicode " + std::to_string(to_unicode) + " 0 R >>");
  doc.object(cid, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont " + ps_name +
                      " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor " +
                      std::to_string(descriptor) + " 0 R /DW " + std::to_string(int(font.advance + 0.5)) +
                      " /CIDToGIDMap " + std::to_string(cid_to_gid) + " 0 R >>");
  doc.object(descriptor, "<< /Type /FontDescriptor /FontName " + ps_name + " /Flags 5 /FontBBox [" +
                             std::to_string(font.bbox[0]) + " " + std::to_string(font.bbox[1]) + " " +
                             std::to_string(font.bbox[2]) + " " + std::to_string(font.bbox[3]) +
                             "] /ItalicAngle 0 /Ascent " + std::to_string(font.ascent) + " /Descent " +
                             std::to_string(font.descent) + " /CapHeight " + std::to_string(font.ascent) +
                             " /StemV 80 /FontFile2 " + std::to_string(file) + " 0 R >>");
  doc.stream(file, " /Length1 " + std::to_string(font.file.size()), font.file);
  // Character code = code page 437 byte: its glyph through CIDToGIDMap, its text through ToUnicode.
  std::string map;
  for (int b = 0; b < 256; ++b) {
    map += char((font.glyph[b] >> 8) & 0xFF);
    map += char(font.glyph[b] & 0xFF);
  }
  doc.stream(cid_to_gid, "", map);
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  for (int block = 0; block < 256; block += 64) {
    cmap += "64 beginbfchar\n";
    for (int b = block; b < block + 64; ++b)
      cmap += "<" + hex4(unsigned(b)) + "> <" + hex4(unsigned(platform::cp437_to_unicode(uint8_t(b)))) + ">\n";
    cmap += "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";
  doc.stream(to_unicode, "", cmap);

  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string content = "BT\n/F1 " + number(size) + " Tf\n" + number(leading) + " TL\n" + number(margin) + " " +
                          number(first) + " Td\n";
    for (std::string_view text : sheets[i]) {
      while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
      if (!text.empty()) {
        content += "<";
        for (unsigned char c : text) content += hex4(c);
        content += "> Tj ";
      }
      content += "T*\n";
    }
    content += "ET";
    const int body = doc.reserve();
    doc.stream(body, "", content);
    doc.object(page_ids[i], "<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /MediaBox [0 0 " +
                                number(width) + " " + number(height) + "] /Resources << /Font << /F1 " +
                                std::to_string(type0) + " 0 R >> >> /Contents " + std::to_string(body) + " 0 R >>");
  }
  return doc.finish(catalog);
}

}  // namespace nprint
