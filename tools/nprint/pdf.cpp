#include "pdf.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/cp437.hpp"

// The fonts that fontconfig has found stay with it until the program ends. It is not shut
// down when the document is done: pango sorts the fallback fonts in a thread of its own,
// which may still be at it then (a busy machine), and a shutdown under it fails in
// fontconfig's cache. Fontconfig holds the parts of a font's description by offsets rather
// than pointers, so in an AddressSanitizer build the leak check at the end takes that memory,
// still in use, for lost; it is left out of the check (without a word about it on standard
// error, where NPRINT's messages go).
#if defined(__SANITIZE_ADDRESS__)
#define NPRINT_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NPRINT_LEAK_CHECKED 1
#endif
#endif
#ifdef NPRINT_LEAK_CHECKED
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace nprint {
namespace {

// The family that fontconfig is asked for first; any other monospaced font it gives will do.
constexpr const char* kFamily = "DejaVu Sans Mono,monospace";
constexpr double kMeasureSize = 100;  // the size the font's measures are taken at

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
void unref_object(void* p) { g_object_unref(p); }
using Surface = std::unique_ptr<cairo_surface_t, Freer<cairo_surface_t, cairo_surface_destroy>>;
using Cairo = std::unique_ptr<cairo_t, Freer<cairo_t, cairo_destroy>>;
using FontOptions = std::unique_ptr<cairo_font_options_t, Freer<cairo_font_options_t, cairo_font_options_destroy>>;
using Description = std::unique_ptr<PangoFontDescription, Freer<PangoFontDescription, pango_font_description_free>>;
using Metrics = std::unique_ptr<PangoFontMetrics, Freer<PangoFontMetrics, pango_font_metrics_unref>>;
using Object = std::unique_ptr<void, Freer<void, unref_object>>;

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Whether the font that fontconfig gives for the description is a monospaced one.
bool monospaced(PangoContext* context, const PangoFontDescription* desc) {
  Object font(pango_context_load_font(context, desc));
  if (!font) return false;
  Description got(pango_font_describe(static_cast<PangoFont*>(font.get())));
  const char* family = pango_font_description_get_family(got.get());
  if (!family) return false;
  PangoFontFamily** families = nullptr;
  int n = 0;
  pango_context_list_families(context, &families, &n);
  bool mono = false;
  for (int i = 0; i < n; ++i)
    if (g_ascii_strcasecmp(pango_font_family_get_name(families[i]), family) == 0)
      mono = mono || pango_font_family_is_monospace(families[i]);
  g_free(families);
  return mono;
}

// A line as it is drawn: UTF-8, trailing blanks (and NULs, which show as blanks) left out.
std::string drawn(std::string_view cp437) {
  while (!cp437.empty() && (cp437.back() == ' ' || cp437.back() == '\0')) cp437.remove_suffix(1);
  return platform::cp437_to_utf8(cp437);
}

}  // namespace

std::optional<std::string> render_pdf(const PrintPages& pages, double width, double height, const std::string& title) {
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

  std::string out;
  Surface surface(cairo_pdf_surface_create_for_stream(append, &out, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, title.c_str());
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "TALVEN NPRINT");
  Cairo cr(cairo_create(surface.get()));
  Object layout_object(pango_cairo_create_layout(cr.get()));
  PangoLayout* layout = static_cast<PangoLayout*>(layout_object.get());
  PangoContext* context = pango_layout_get_context(layout);
  // Unhinted: widths grow in proportion to the size, as on paper.
  FontOptions options(cairo_font_options_create());
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(context, options.get());
  pango_layout_context_changed(layout);

  Description desc(pango_font_description_from_string(kFamily));
  pango_font_description_set_absolute_size(desc.get(), kMeasureSize * PANGO_SCALE);
  if (!monospaced(context, desc.get())) return std::nullopt;
  // The advance of one character and the ascent, per point of size.
  pango_layout_set_font_description(layout, desc.get());
  const std::string measure(100, 'M');
  pango_layout_set_text(layout, measure.data(), int(measure.size()));
  int measured_w = 0, measured_h = 0;
  pango_layout_get_size(layout, &measured_w, &measured_h);
  const double advance = measured_w / double(PANGO_SCALE) / 100 / kMeasureSize;
  Metrics metrics(pango_context_get_metrics(context, desc.get(), nullptr));
  const double ascent = pango_font_metrics_get_ascent(metrics.get()) / double(PANGO_SCALE) / kMeasureSize;
  if (advance <= 0 || ascent <= 0) return std::nullopt;

  const double leading = area_h / lines;
  const double size = std::min(leading / 1.15, area_w / (columns * advance));
  pango_font_description_set_absolute_size(desc.get(), size * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc.get());
  const double first = margin + size * ascent;

  // The glyph of every code page 437 character as pango shapes it alone, where it comes from
  // the one font that most of them come from; a line of only those is drawn glyph by glyph on
  // the grid (much quicker than laying it out), any other line (a character from a fallback
  // font) is laid out by pango.
  struct Glyph {
    unsigned long index = 0;
    bool in_font = false;
    std::string utf8;
  };
  Glyph glyph[256];
  cairo_scaled_font_t* font = nullptr;  // the layout's (pango holds it while the layout lives)
  for (int b = 0; b < 256; ++b) {
    glyph[b].utf8 = platform::cp437_to_utf8(std::string(1, char(b)));
    pango_layout_set_text(layout, glyph[b].utf8.data(), int(glyph[b].utf8.size()));
    const GSList* runs = pango_layout_get_line_readonly(layout, 0)->runs;
    if (!runs || runs->next) continue;
    const PangoGlyphItem* run = static_cast<const PangoGlyphItem*>(runs->data);
    if (run->glyphs->num_glyphs != 1 || (run->glyphs->glyphs[0].glyph & PANGO_GLYPH_UNKNOWN_FLAG)) continue;
    cairo_scaled_font_t* of = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(run->item->analysis.font));
    if (!of) continue;
    if (!font) font = of;
    if (of != font) continue;
    glyph[b].index = run->glyphs->glyphs[0].glyph;
    glyph[b].in_font = true;
  }

  // Each line on its own baseline.
  std::vector<cairo_glyph_t> glyphs;
  std::vector<cairo_text_cluster_t> clusters;
  std::string text;
  for (const auto& sheet : sheets) {
    for (size_t i = 0; i < sheet.size(); ++i) {
      std::string_view line = sheet[i];
      while (!line.empty() && (line.back() == ' ' || line.back() == '\0')) line.remove_suffix(1);
      if (line.empty()) continue;
      const double y = first + double(i) * leading;
      bool gridded = font != nullptr;
      for (unsigned char c : line) gridded = gridded && glyph[c].in_font;
      if (!gridded) {
        const std::string laid = drawn(line);
        pango_layout_set_text(layout, laid.data(), int(laid.size()));
        cairo_move_to(cr.get(), margin, y);
        pango_cairo_show_layout_line(cr.get(), pango_layout_get_line_readonly(layout, 0));
        continue;
      }
      glyphs.clear();
      clusters.clear();
      text.clear();
      double x = margin;
      for (unsigned char c : line) {
        glyphs.push_back({glyph[c].index, x, y});
        clusters.push_back({int(glyph[c].utf8.size()), 1});
        text += glyph[c].utf8;
        x += size * advance;
      }
      cairo_set_scaled_font(cr.get(), font);
      cairo_show_text_glyphs(cr.get(), text.data(), int(text.size()), glyphs.data(), int(glyphs.size()),
                             clusters.data(), int(clusters.size()), cairo_text_cluster_flags_t(0));
    }
    cairo_show_page(cr.get());
  }
  layout_object.reset();
  cr.reset();
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  surface.reset();
  return out;
}

}  // namespace nprint
