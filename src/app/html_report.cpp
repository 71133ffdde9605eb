/*
 * Builds a web page about one run of a query, with its style and script inside it: the trend over
 * the kept runs, the totals per owner, the big files that changed, and the report itself while its
 * file still belongs to that run. write_html reads the query from the shared QUERY buffer, which
 * must be loaded beforehand, collects the data, and appends section after section to one string
 * that write_whole puts out at the end. Text from the data files enters the page through html for
 * code page 437 and through html_exact for exact file names. Style, script and table cells depend
 * on each other through class names and column order.
 */
#include "app/html_report.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/command_output.hpp"
#include "app/output_file.hpp"
#include "data/files.hpp"
#include "data/history.hpp"
#include "platform/cp437.hpp"
#include "report/file_names.hpp"
#include "report/report_builder.hpp"
#include "shell/globals.hpp"
#include "store/keyed_error.hpp"

namespace talven {

namespace {

// The HTML text of every code page 437 byte.
const std::array<std::string, 256>& glyphs() {
  // Built once, on the first call. The five characters with a meaning in HTML become character
  // references here, so text taken from this table needs no further escaping.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    for (int b = 0; b < 256; ++b) {
      switch (b) {
        case '&': t[b] = "&amp;"; break;
        case '<': t[b] = "&lt;"; break;
        case '>': t[b] = "&gt;"; break;
        case '"': t[b] = "&quot;"; break;
        case '\'': t[b] = "&#39;"; break;
        default: t[b] = platform::cp437_to_utf8(std::string(1, char(b)));
      }
    }
    return t;
  }();
  return table;
}

// Printable ASCII without a meaning in HTML is copied directly, which covers the bulk of a report;
// the rest, control bytes included, comes from the table.
void html(std::string& out, std::string_view cp437) {
  const auto& g = glyphs();
  for (unsigned char c : cp437) {
    if (c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'') out += char(c);
    else out += g[c];
  }
}

// The length (2 to 4) of the valid UTF-8 character of more than one byte at the start of s, or 0;
// the C1 controls (U+0080..U+009F) are control characters and give 0 too.
size_t utf8_length(std::string_view s) {
  const platform::Utf8Char u = platform::utf8_char(s);
  // The limit of 0xA0 is what rejects the C1 controls; html_exact then shows their bytes as glyphs
  // one at a time.
  return u.valid && u.cp >= 0xA0 ? u.len : 0;
}

// An exact name (UTF-8, a byte that is not UTF-8 or a control character as \xNN) as HTML text:
// its characters as they are, every \xNN as the code page's glyph of the byte, &, <, >, " and '
// as character references. A byte that is neither (an exact text of another origin) shows as
// its glyph too, so that nothing but text reaches the page.
void html_exact(std::string& out, std::string_view exact) {
  const auto& g = glyphs();
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
  // Valid only for characters that hex accepts. Setting bit 0x20 folds upper case to lower, so 'C'
  // and 'c' both give 12.
  auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t at = 0; at < exact.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(exact[at]);
    // All four characters of \xNN must be there, otherwise the backslash is ordinary text. For
    // example \x41 gives 4 * 16 + 1 = 65, the glyph "A", and \x3C gives 60, which the table turns
    // into a character reference instead of a bare "<".
    if (c == '\\' && at + 3 < exact.size() && exact[at + 1] == 'x' && hex(exact[at + 2]) && hex(exact[at + 3])) {
      out += g[size_t(value(exact[at + 2]) * 16 + value(exact[at + 3]))];
      // Skips three characters; the loop's own step takes the fourth.
      at += 3;
    } else if (c >= 0x80) {
      // A whole valid character is copied at once: C3 A9 stays one letter. A C3 with no
      // continuation byte after it falls to the branch below and shows as the glyph of that single
      // byte.
      if (const size_t len = utf8_length(exact.substr(at)); len > 0) {
        out.append(exact.substr(at, len));
        at += len - 1;
      } else {
        out += g[c];
      }
    } else if (c < 0x20 || c == 0x7F || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') {
      out += g[c];
    } else {
      out += char(c);
    }
  }
}

// Plain ASCII text of the program's own (numbers, dates) needs no escaping; these are named
// so that what is escaped and what is not stays plain to see.
std::string num(long long n) { return report::with_separators(n < 0 ? -n : n).insert(0, n < 0 ? "-" : ""); }
// Adds only the plus; num already writes the minus, and zero stays without a sign.
std::string signed_num(long long n) { return n > 0 ? "+" + num(n) : num(n); }

std::string local_time(int64_t when) {
  const std::time_t t = std::time_t(when);
  std::tm tm{};
  // The dashes remain when localtime_r cannot convert the time. The buffer leaves room for the
  // zone's abbreviation that %Z adds.
  char buf[48] = "----------------";
  if (localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &tm);
  return buf;
}

// A size in decimal units for the charts' axes: "0 B", "950 B", "12.3 MB".
std::string human(long long n) {
  static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  double v = double(n);
  int u = 0;
  // Stops at index 6, the last unit in the table. 12345678 is divided twice and gives 12.345678
  // with u = 2, printed as "12.3 MB"; the number of decimals shrinks as the value grows, to keep
  // about three digits.
  while (v >= 1000 && u < 6) {
    v /= 1000;
    ++u;
  }
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof buf, "%lld B", n);
  else std::snprintf(buf, sizeof buf, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
  return buf;
}

// Gives 32 hex digits, new for each page. write_html puts the same value into the page's policy
// and on its script element; if the two differed, the browser would not run the script.
std::string nonce() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop goes on from where it stopped.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  if (got < sizeof bytes) {  // never on Linux 3.17 and later; then at least not constant
    const unsigned long long mix = (unsigned long long)(::getpid()) * 0x9E3779B97F4A7C15ull ^
                                   (unsigned long long)(std::time(nullptr));
    // XOR keeps whatever random bytes did arrive. The shift picks the eight bytes of mix in turn,
    // going round twice for the sixteen.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] ^= (unsigned char)(mix >> ((i % 8) * 8));
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The colours are variables, so the dark scheme replaces only their values. The cells of #changes
// carry no classes for alignment and are styled by position: columns 2 to 4 as numbers, column 6
// and later as long names that may break anywhere. Moving a column in write_html means changing
// these selectors too. In print each report block starts a new sheet and its summary line is
// hidden.
const char* const kStyle = R"css(
:root{color-scheme:light dark;--fg:#1b1d21;--bg:#ffffff;--muted:#565d66;--line:#cfd4da;--head:#eef1f5;
--bytes:#1f5fa8;--files:#a8501a;--new:#17692f;--gone:#a3181b;--grown:#6b4a00}
@media (prefers-color-scheme:dark){:root{--fg:#e4e7eb;--bg:#16191d;--muted:#a9b1ba;--line:#3b424b;--head:#232830;
--bytes:#7fb3ff;--files:#ffae78;--new:#74d98f;--gone:#ff8a8a;--grown:#e8c66a}}
body{margin:0 auto;max-width:1240px;padding:1rem 1.5rem 3rem;font:15px/1.45 system-ui,"DejaVu Sans",sans-serif;
color:var(--fg);background:var(--bg)}
h1{font-size:1.7rem;margin:.1rem 0 .3rem}
h2{font-size:1.25rem;margin:2rem 0 .6rem;padding-bottom:.2rem;border-bottom:1px solid var(--line)}
.kicker{margin:0;color:var(--muted);text-transform:uppercase;letter-spacing:.08em;font-size:.8rem}
.desc{margin:0 0 .8rem;font-size:1.05rem}
dl.head{display:grid;grid-template-columns:max-content 1fr;gap:.15rem 1.2rem;margin:0}
dl.head dt{color:var(--muted)}dl.head dd{margin:0}
code,pre{font-family:"DejaVu Sans Mono",ui-monospace,monospace}
code{overflow-wrap:anywhere}
table{border-collapse:collapse;font-variant-numeric:tabular-nums}
caption{text-align:left;color:var(--muted);padding:.2rem 0}
th,td{padding:.15rem .55rem;border-bottom:1px solid var(--line);text-align:left;vertical-align:top}
thead th{background:var(--head);position:sticky;top:0}
.n{text-align:right;white-space:nowrap}
#changes td:nth-child(n+2):nth-child(-n+4){text-align:right;white-space:nowrap}
#changes td:nth-child(n+6){overflow-wrap:anywhere}
.trend{display:flex;flex-wrap:wrap;gap:1.5rem;align-items:flex-start}
.charts{flex:1 1 560px;min-width:0}
.charts figure{margin:0 0 1rem}
.charts figcaption{color:var(--muted);font-size:.9rem}
svg.chart{width:100%;max-width:760px;height:auto;display:block}
svg.chart text{fill:var(--muted);font-size:11px;font-family:system-ui,"DejaVu Sans",sans-serif}
svg.chart .axis{stroke:var(--line);stroke-width:1}
svg.chart polyline{fill:none;stroke-width:2}
svg.chart .bytes polyline{stroke:var(--bytes)}svg.chart .bytes circle{fill:var(--bytes)}
svg.chart .files polyline{stroke:var(--files)}svg.chart .files circle{fill:var(--files)}
svg.chart circle:hover{stroke:var(--fg);stroke-width:2}
.runs{flex:0 1 auto;max-height:560px;overflow:auto;border:1px solid var(--line)}
.runs table{margin:0}
.bar{display:inline-block;height:.75em;background:var(--bytes);min-width:1px;vertical-align:baseline}
td.share{width:28%}
.new{color:var(--new);font-weight:600}.gone{color:var(--gone);font-weight:600}.grown{color:var(--grown);font-weight:600}
th button{all:inherit;cursor:pointer;padding:0}
th button:focus-visible{outline:2px solid var(--bytes)}
th[aria-sort=ascending] button::after{content:" \25B2"}
th[aria-sort=descending] button::after{content:" \25BC"}
.scroll{max-width:100%;overflow-x:auto}
details.page{border:1px solid var(--line);margin:.35rem 0;border-radius:3px}
details.page summary{padding:.25rem .6rem;cursor:pointer;background:var(--head)}
details.page pre{margin:0;padding:.5rem .7rem;overflow-x:auto;font-size:13px;line-height:1.2}
.note{color:var(--muted)}
section.long{content-visibility:auto;contain-intrinsic-size:auto 1500px}
@media print{section.long{content-visibility:visible}}
@page{margin:10mm}
@media print{
body{max-width:none;padding:0;color:#000;background:#fff;font-size:11pt}
thead th{position:static}
.runs{max-height:none;overflow:visible;border:0}
details.page{break-before:page;border:0;margin:0}
details.page summary,.report-note{display:none}
details.page::details-content{content-visibility:visible;display:contents}
details.page pre{padding:0;overflow:visible;color:#000;break-inside:avoid}
}
)css";

// Sorting on a click of a heading (numbers by their value, texts by their characters; a second
// click turns the order round; ties keep the order before), and every folded report page
// opened for printing and folded again afterwards.
const char* const kScript = R"js(
(function(){
var each=function(list,f){Array.prototype.forEach.call(list,f);};
each(document.querySelectorAll('table.sortable'),function(t){
var heads=t.tHead.rows[0].cells;
each(heads,function(th,i){
var b=th.querySelector('button');if(!b)return;
b.addEventListener('click',function(){
var up=th.getAttribute('aria-sort')!=='ascending',number=th.classList.contains('n');
each(heads,function(h){h.removeAttribute('aria-sort');});
th.setAttribute('aria-sort',up?'ascending':'descending');
var body=t.tBodies[0],rows=Array.prototype.map.call(body.rows,function(r,k){
var s=r.cells[i].textContent;return{r:r,k:k,v:number?(parseFloat(s.replace(/[,+]/g,''))||0):s};});
rows.sort(function(x,y){var d=number?x.v-y.v:(x.v<y.v?-1:x.v>y.v?1:0);return(up?d:-d)||x.k-y.k;});
var f=document.createDocumentFragment();rows.forEach(function(x){f.appendChild(x.r);});body.appendChild(f);
});});});
var opened=[];
addEventListener('beforeprint',function(){each(document.querySelectorAll('details.page:not([open])'),function(d){d.open=true;opened.push(d);});});
addEventListener('afterprint',function(){opened.forEach(function(d){d.open=false;});opened=[];});
})();
)js";

// A report up to this size is part of the page (some 200,000 lines); a larger one would make a
// page no browser or mail takes.
constexpr size_t kReportMost = 16000000;

// One of the trend's charts: a line through a point per run, oldest left.
struct Series {
  // Also part of the ids of the chart's title and description, so two charts on one page must not
  // share it.
  const char* cls;    // "bytes" or "files"
  const char* what;   // the values' name in the tooltips: "bytes", "files"
  const char* title;  // the chart's title
};

// Needs at least one run, because it takes the first and the last without a check; write_html
// returns earlier when there are none. The flag bytes chooses both the field that is drawn and the
// way the axis is labelled.
void chart(std::string& out, const std::vector<data::HistoryRun>& oldest_first, const Series& s, bool bytes) {
  constexpr int W = 760, H = 230, L = 78, R = 14, T = 14, B = 30;
  // The margins leave a drawing area of 668 by 186 units: 760 - 78 - 14 and 230 - 14 - 30.
  const int pw = W - L - R, ph = H - T - B;
  long long top = 0;
  for (const auto& r : oldest_first) top = std::max(top, bytes ? r.total_bytes : r.file_count);
  const size_t n = oldest_first.size();
  // Spreads the runs evenly by position, not by date. Three runs stand at 78, 412 and 746; a
  // single run stands in the middle at 412, which also avoids dividing by n - 1 = 0.
  auto x_of = [&](size_t i) { return n <= 1 ? L + pw / 2.0 : L + double(pw) * double(i) / double(n - 1); };
  // SVG counts y downwards, so the largest value lies at 14, half of it at 107 and zero at 200.
  // When all values are zero they lie on the bottom line, without a division by zero.
  auto y_of = [&](long long v) { return top <= 0 ? double(T + ph) : T + ph * (1.0 - double(v) / double(top)); };
  const std::string id = std::string("chart-") + s.cls;
  const auto& first = oldest_first.front();
  const auto& last = oldest_first.back();
  const long long v0 = bytes ? first.total_bytes : first.file_count, v1 = bytes ? last.total_bytes : last.file_count;
  out += "<figure><svg class=\"chart\" viewBox=\"0 0 " + std::to_string(W) + " " + std::to_string(H) +
         "\" role=\"img\" aria-labelledby=\"" + id + "-t " + id + "-d\"><title id=\"" + id + "-t\">" + s.title +
         "</title><desc id=\"" + id + "-d\">" + std::to_string(n) + (n == 1 ? " run" : " runs") + ", from " +
         num(v0) + " " + s.what + " in run " + std::to_string(first.id) + " to " + num(v1) + " " + s.what +
         " in run " + std::to_string(last.id) + "; the largest " + num(top) + ". Every run's values stand in the table of the runs.</desc>";
  char buf[160];
  // Three grid lines, at the largest value, half of it and zero. The height comes from the already
  // rounded v, so line and label agree: a largest value of 7 gives 7, 3 and 0.
  for (int k = 0; k <= 2; ++k) {
    const long long v = top * (2 - k) / 2;
    const double y = y_of(v);
    std::snprintf(buf, sizeof buf, "<line class=\"axis\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>", L, y, W - R, y);
    out += buf;
    // The label ends 6 units left of the axis; the 4 units added to y bring the small type level
    // with its line, since y is the baseline of the text.
    std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">", L - 6, y + 4);
    out += buf;
    out += bytes ? human(v) : num(v);
    out += "</text>";
  }
  std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" text-anchor=\"start\">run %lld</text>", L, H - 8,
                (long long)first.id);
  out += buf;
  // With a single run this label would repeat the one on the left.
  if (n > 1) {
    std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">run %lld</text>", W - R, H - 8,
                  (long long)last.id);
    out += buf;
  }
  // The class of the group selects the colour of line and points in the style sheet.
  out += std::string("<g class=\"") + s.cls + "\"><polyline points=\"";
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%s%.1f,%.1f", i ? " " : "", x_of(i),
                  y_of(bytes ? oldest_first[i].total_bytes : oldest_first[i].file_count));
    out += buf;
  }
  out += "\"/>";
  // The points are drawn after the line and so lie on top of it. A single run has no line to show,
  // only its point.
  for (size_t i = 0; i < n; ++i) {
    const auto& r = oldest_first[i];
    const long long v = bytes ? r.total_bytes : r.file_count;
    // The circle is left open here because its title, which browsers show as a tooltip, must be
    // its child; the end tag follows with the title.
    std::snprintf(buf, sizeof buf, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" data-run=\"%lld\" data-value=\"%lld\">",
                  x_of(i), y_of(v), (long long)r.id, v);
    out += buf;
    out += "<title>Run " + std::to_string(r.id) + ", " + local_time(r.when) + ": " + num(v) + " " + s.what + "</title></circle>";
  }
  out += "</g></svg><figcaption>" + std::string(s.title) + ", oldest run on the left.</figcaption></figure>\n";
}

// The word serves both as visible text and as an unquoted class attribute in the table of big
// files, so it must stay a single word that the style sheet knows.
const char* kind_name(data::BigFileChange::Kind k) {
  switch (k) {
    case data::BigFileChange::Kind::New: return "new";
    case data::BigFileChange::Kind::Grown: return "grown";
    case data::BigFileChange::Kind::Gone: return "gone";
  }
  return "";
}

// A sortable heading cell.
std::string sort_head(const char* text, bool number) {
  // The script looks for the button and skips headings without one; class n makes it compare
  // numbers instead of characters. The text is not escaped, so it must be a fixed heading.
  return std::string("<th scope=\"col\"") + (number ? " class=\"n\"" : "") + "><button type=\"button\">" + text +
         "</button></th>";
}

// The blocks of a report: the text between two form-feed lines, each line without its CR.
struct ReportPage {
  std::string label;
  // Views into the text given to report_pages, which must outlive the pages.
  std::vector<std::string_view> lines;
};

std::vector<ReportPage> report_pages(std::string_view text) {
  // Starts with one block, so lines before the first form feed have somewhere to go.
  std::vector<ReportPage> pages(1);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a line feed ends with the text; at then moves past the end and the loop
    // stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Compared after the CR is gone, so a form feed line ending in CR LF counts too. A form feed
    // with other text on its line does not divide blocks.
    if (line == "\f") pages.emplace_back();
    else pages.back().lines.push_back(line);
  }
  // Empty blocks (after the last form feed, an unusual section without lines) are left out.
  std::vector<ReportPage> kept;
  int unusual = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    ReportPage& p = pages[i];
    while (!p.lines.empty() && p.lines.back().empty()) p.lines.pop_back();
    if (p.lines.empty()) continue;
    const std::string_view last = p.lines.back();
    // Searches from the right, because the words may also occur earlier in the footer.
    const size_t page_at = last.rfind("Page: ");
    // Tests the position among all blocks, not among those kept: if the first block is empty, no
    // other one is called the title page.
    if (i == 0) {
      p.label = "Title page";
    } else if (last.rfind("*Printed: ", 0) == 0 && page_at != std::string_view::npos) {
      // The 6 skips "Page: ", so a footer that ends in "Page: 12" gives the label "Page 12".
      p.label = "Page " + std::string(last.substr(page_at + 6));
    } else {
      // Counts only blocks that have lines, so the numbers run on without gaps.
      p.label = "Unusual occurrences, page " + std::to_string(++unusual);
    }
    kept.push_back(std::move(p));
  }
  return kept;
}

// The whole file name, or only its first 80 bytes when it is larger than most.
bool read_file(const std::string& name, std::string* text, struct stat* st, size_t most) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Anything but a regular file, such as a directory, counts as unreadable. The caller uses st as
  // well, for the file's size and time.
  bool ok = ::fstat(fd, st) == 0 && S_ISREG(st->st_mode);
  if (ok) {
    // Eighty bytes are enough for the caller to recognise the report's first line, without loading
    // a file that will not be shown.
    text->resize(size_t(st->st_size) > most ? 80 : size_t(st->st_size));
    size_t got = 0;
    while (got < text->size()) {
      const ssize_t n = ::read(fd, text->data() + got, text->size() - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    // The file may have become shorter since fstat; the text is cut to what was really read.
    text->resize(got);
  }
  ::close(fd);
  return ok;
}

// Converts from code page 437, so the text passed in must not be UTF-8 yet.
void say(const std::string& text) { std::fputs(("talven: " + platform::cp437_to_utf8(text) + "\n").c_str(), stderr); }

int history_failed(int rc) {
  say("Cannot Read " + data::history_file_name() + " - Error: " + platform::error_text(rc));
  return kExitNoDataFiles;
}

}  // namespace

// Makes the escaping of this page available outside the unnamed namespace.
void append_html(std::string& out, std::string_view cp437) { html(out, cp437); }

void append_exact_html(std::string& out, std::string_view exact) { html_exact(out, exact); }

// Both count and longest must point to something, as they are set even when the report has no
// blocks. longest is the number of lines in the longest block, from which write_html works out the
// size of the printed type.
std::string report_blocks(std::string_view report, size_t* count, size_t* longest) {
  const auto pages = report_pages(report);
  std::string out;
  // An estimate to save reallocations: an eighth more for escaped characters and 64 bytes of tags
  // per block. The string still grows if that is too little.
  out.reserve(report.size() + report.size() / 8 + 64 * pages.size());
  *count = pages.size();
  *longest = 0;
  for (const auto& p : pages) {
    *longest = std::max(*longest, p.lines.size());
    // (the label holds the footer's text, which a listing line may copy: escaped too)
    out += "<details class=\"page\"><summary>";
    html(out, p.label);
    out += "</summary><pre>";
    for (const std::string_view line : p.lines) {
      // The lines are views without their line ends, so each gets a plain line feed back.
      html(out, line);
      out += '\n';
    }
    out += "</pre></details>\n";
  }
  return out;
}

int write_html(int64_t id, const std::string& out_file) {
  // A reference into the shared buffer: the name, the command and the description are all read
  // through it, so another record must not be loaded there meanwhile.
  const data::QueRecord& q = data::QUE();
  const std::string query(trim_right(std::string_view(q.QUERYFIL, 15)));
  // Read in full even when a run number is given, because the charts and the table of runs show
  // them all.
  std::vector<data::HistoryRun> runs;
  if (int rc = data::history_runs(query, &runs); rc != 0) return history_failed(rc);
  if (runs.empty()) {
    say("no runs of " + query + " are kept");
    return kExitNoSuchQuery;
  }
  if (id == 0) id = runs.front().id;
  data::HistoryRun run, before;
  bool has_before = false;
  if (int rc = data::history_run(query, id, &run); rc != 0) {
    // Tells a run that does not exist, exit code 1, from a history that cannot be read, exit code
    // 3.
    if (rc != platform::kRecordNotFound) return history_failed(rc);
    say("no such run of " + query + ": " + std::to_string(id));
    return kExitNoSuchQuery;
  }
  if (int rc = data::history_previous(query, id, &before, &has_before); rc != 0) return history_failed(rc);
  // Null when there is no earlier run; the texts below then speak of the first run kept.
  const data::HistoryRun* prior = has_before ? &before : nullptr;
  const auto changes = data::big_file_changes(prior, run);
  const auto owners = data::owner_changes(prior, run);
  // The history comes newest first, while the charts run from left to right in time.
  std::vector<data::HistoryRun> oldest_first(runs.rbegin(), runs.rend());

  std::string command;
  // The four fields of 60 characters are joined with their blanks, as one command that runs on
  // from line to line. Only the end of the whole is trimmed, so a blank at the end of a field
  // still separates two words.
  command.append(q.QUERYLIN1, 60).append(q.QUERYLIN2, 60).append(q.QUERYLIN3, 60).append(q.QUERYLIN4, 60);
  const std::string_view command_text = trim_right(command);
  const std::string_view description = trim_right(std::string_view(q.QUERYDES, 50));
  const std::string run_no = std::to_string(run.id);
  const std::string script_nonce = nonce();

  const std::string report_file = report::output_file_name(query);
  std::string report;
  // Cleared, so that size and time have defined values even if the file is never opened.
  struct stat st {};
  const bool newest = run.id == runs.front().id;
  // For an older run the file is not opened at all, since it can only hold the report of the
  // newest one.
  const bool read = newest && read_file(report_file, &report, &st, kReportMost);
  // The file counts as this run's report if it opens with 80 asterisks and was last changed no
  // later than 60 seconds after the run's time. With a run at 1000, a file time of 1060 passes and
  // 1061 does not. The test works for an oversized file too, of which exactly these 80 bytes were
  // read.
  const bool is_report = read && report.size() >= 80 && report.compare(0, 80, std::string(80, '*')) == 0 &&
                         int64_t(st.st_mtime) <= run.when + 60;
  const bool too_large = is_report && size_t(st.st_size) > kReportMost;
  size_t blocks = 0, longest = 0;
  // Stays empty, with blocks at 0, when the section below will show a note instead.
  const std::string report_html = is_report && !too_large ? report_blocks(report, &blocks, &longest) : std::string();
  // At least 16, so the height formula below does not divide by zero when there is no report.
  longest = std::max<size_t>(longest, 16);
  // Each printed report page fills a sheet: 80 columns across, its lines down (A4 or Letter,
  // 10 mm margins; a character of DejaVu Sans Mono is 0.6 of the size wide).
  char print_size[96];
  // Width and height each set a limit and the smaller one wins. The width allows 190 / (80 *
  // 0.602) = 3.95 mm; 60 lines allow 255 / (60 * 1.2) = 3.54 mm. From 54 lines on the height
  // decides.
  std::snprintf(print_size, sizeof print_size, "@media print{details.page pre{font-size:%.2fmm;line-height:1.2}}\n",
                std::min(190.0 / (80 * 0.602), 255.0 / (double(longest) * 1.2)));

  std::string out;
  out.reserve(report_html.size() + 4096 + changes.size() * 160 + owners.size() * 200);
  // The policy blocks whatever it does not name. The script runs only with the nonce, and inline
  // styles must stay allowed for the style element and for the width of each owner's bar. An
  // outside font or an onclick attribute added to the page would not work.
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'nonce-" +
         script_nonce +
         "'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'\">\n"
         "<meta name=\"generator\" content=\"talven " TALVEN_VERSION "\">\n<title>";
  html(out, query);
  out += " \xe2\x80\x93 run " + run_no + " \xe2\x80\x93 LAN Disk Audit</title>\n<style>";
  out += kStyle;
  // Must follow kStyle: its rule for the report text has the same weight as the one there, and the
  // later rule wins.
  out += print_size;
  out += "</style>\n</head>\n<body>\n<header>\n<p class=\"kicker\">LAN Disk Audit Report</p>\n<h1>";
  html(out, query);
  out += "</h1>\n";
  if (!description.empty()) {
    out += "<p class=\"desc\">";
    html(out, description);
    out += "</p>\n";
  }
  out += "<dl class=\"head\">\n<dt>Command</dt><dd><code>";
  html(out, command_text);
  out += "</code></dd>\n<dt>Run</dt><dd>" + run_no + ", of " + local_time(run.when) + "</dd>\n<dt>Station</dt><dd>";
  html(out, run.station);
  out += "</dd>\n<dt>Lines per page</dt><dd>" + std::to_string(run.lines_per_page) + "</dd>\n<dt>Compared with</dt><dd>";
  out += prior ? "run " + std::to_string(prior->id) + ", of " + local_time(prior->when)
               : std::string("none: the first run kept");
  out += "</dd>\n<dt>Listing</dt><dd>" + num(run.line_count) + " lines, " + num(run.file_count) + " files, " +
         num(run.total_bytes) + " bytes, " + num(run.unusual_count) + " unusual lines</dd>\n</dl>\n</header>\n<main>\n";

  // The trend.
  out += "<section aria-labelledby=\"trend-h\">\n<h2 id=\"trend-h\">The trend</h2>\n<div class=\"trend\">\n"
         "<div class=\"charts\">\n";
  // The last argument must match the words in the Series: true draws the bytes, false the files.
  chart(out, oldest_first, {"bytes", "bytes", "Total bytes of every kept run"}, true);
  chart(out, oldest_first, {"files", "files", "Files of every kept run"}, false);
  // Has no class "sortable", so the script leaves this table in its order.
  out += "</div>\n<div class=\"runs\"><table id=\"runs\"><caption>Every kept run, newest first</caption>\n<thead><tr>"
         "<th scope=\"col\" class=\"n\">Run</th><th scope=\"col\">Date and time</th><th scope=\"col\" class=\"n\">Files</th>"
         "<th scope=\"col\" class=\"n\">Total bytes</th><th scope=\"col\" class=\"n\">Unusual</th></tr></thead>\n<tbody>\n";
  for (const auto& r : runs)
    out += "<tr><td class=\"n\">" + std::to_string(r.id) + "</td><td>" + local_time(r.when) + "</td><td class=\"n\">" +
           num(r.file_count) + "</td><td class=\"n\">" + num(r.total_bytes) + "</td><td class=\"n\">" +
           num(r.unusual_count) + "</td></tr>\n";
  out += "</tbody></table></div>\n</div>\n</section>\n";

  // The owners.
  out += "<section class=\"long\" aria-labelledby=\"owners-h\">\n<h2 id=\"owners-h\">The owners</h2>\n";
  if (owners.empty()) {
    out += "<p class=\"note\">No files in NDIR's layout in this run.</p>\n";
  } else {
    long long largest = 0;
    for (const auto& o : owners) largest = std::max(largest, o.total.bytes);
    out += "<div class=\"scroll\"><table id=\"owners\" class=\"sortable\"><caption>Totals per owner in run " + run_no +
           (prior ? ", with the change since run " + std::to_string(prior->id) : std::string(", the first run kept")) +
           "; the bars show each owner's bytes against the largest</caption>\n<thead><tr>" + sort_head("Owner", false) +
           sort_head("Files", true) + sort_head("Bytes", true) +
           "<th scope=\"col\">Share</th>" + sort_head("Files change", true) + sort_head("Bytes change", true) +
           sort_head("Mark", false) + "</tr></thead>\n<tbody>\n";
    char width[32];
    for (const auto& o : owners) {
      // An owner who is new but has no files is marked as new, not as gone.
      const bool gone = o.total.files == 0 && !o.is_new;
      // Percent of the largest owner: 500 bytes against 2000 give "25.0". If no owner has any
      // bytes the width is 0.0 and nothing is divided; the style still keeps the bar one pixel
      // wide.
      std::snprintf(width, sizeof width, "%.1f", largest > 0 ? 100.0 * double(o.total.bytes) / double(largest) : 0.0);
      out += "<tr><td>";
      html(out, o.total.owner);
      out += "</td><td class=\"n\">" + num(o.total.files) + "</td><td class=\"n\">" + num(o.total.bytes) +
             "</td><td class=\"share\"><span class=\"bar\" style=\"width:" + width +
             "%\"></span></td><td class=\"n\">" + signed_num(o.files_change) + "</td><td class=\"n\">" +
             signed_num(o.bytes_change) + "</td><td>" +
             (o.is_new ? "<span class=\"new\">New</span>" : gone ? "<span class=\"gone\">Gone</span>" : "") +
             "</td></tr>\n";
    }
    out += "</tbody></table></div>\n";
  }
  out += "</section>\n";

  // The big files.
  long long counts[3] = {0, 0, 0};
  // Uses the kind as an index, and the sentence below reads 0 as new, 1 as grown and 2 as gone.
  // The order of the enumeration must stay the same as that.
  for (const auto& c : changes) ++counts[int(c.kind)];
  out += "<section class=\"long\" aria-labelledby=\"changes-h\">\n<h2 id=\"changes-h\">The big files</h2>\n<p>Files above 2,000,000 "
         "bytes " +
         std::string(prior ? "against run " + std::to_string(prior->id) : std::string("in the first run kept")) + ": " +
         num(counts[0]) + " new, " + num(counts[1]) + " grown, " + num(counts[2]) +
         " gone. A click on a heading sorts the table.</p>\n";
  if (changes.empty()) {
    out += "<p class=\"note\">No big file appeared, grew or went.</p>\n";
  } else {
    // The order of these headings must match the cells written below and the column numbers in
    // kStyle.
    out += "<div class=\"scroll\"><table id=\"changes\" class=\"sortable\"><caption>Big files new, grown and gone in run " +
           run_no + "</caption>\n<thead><tr>" + sort_head("Change", false) + sort_head("Bytes", true) +
           sort_head("Before", true) + sort_head("Difference", true) + sort_head("Owner", false) +
           sort_head("Directory", false) + sort_head("Name", false) + "</tr></thead>\n<tbody>\n";
    // (A row per big file, thousands of them: the cells' end tags, which HTML lets follow from
    // the next cell, are left out, and the columns aligned by the style.)
    for (const auto& c : changes) {
      // A gone file shows "-" for its size. The script cannot read that as a number and takes it
      // as 0, so gone files sort below the others by size.
      const bool gone = c.kind == data::BigFileChange::Kind::Gone;
      out += std::string("<tr><td class=") + kind_name(c.kind) + ">" + kind_name(c.kind) + "<td>" +
             (gone ? std::string("-") : num(c.file.size)) + "<td>" + num(c.before) + "<td>" + signed_num(c.change) +
             "<td>";
      // The owner is code page 437, but directory and name are exact texts with \xNN escapes, so
      // they need html_exact; html would show each byte of a UTF-8 letter as a glyph of its own.
      html(out, c.file.owner);
      out += "<td>";
      html_exact(out, c.file.directory);
      out += "<td>";
      html_exact(out, c.file.name);
      out += "</tr>\n";
    }
    out += "</tbody></table></div>\n";
  }
  out += "</section>\n";

  // The report itself, while NAME.QRY holds the one this run built.
  out += "<section aria-labelledby=\"report-h\">\n<h2 id=\"report-h\">The report</h2>\n";
  // The order of the cases matters: for an older run the file was never read, so is_report is
  // false there for another reason. Only after that does read tell a file with other contents from
  // one that could not be opened.
  if (!newest) {
    out += "<p class=\"note\">";
    html(out, report_file);
    out += " holds the report of the newest run, " + std::to_string(runs.front().id) +
           "; the report of this run is not kept.</p>\n";
  } else if (!is_report) {
    out += "<p class=\"note\">";
    html(out, report_file);
    out += read ? " no longer holds the report of this run." : " cannot be read.";
    out += "</p>\n";
  } else if (too_large) {
    out += "<p class=\"note\">";
    html(out, report_file);
    // Takes the size from st, as report holds only the first 80 bytes in this case.
    out += " holds the report of this run, " + num(st.st_size) +
           " bytes: too large for this page (view or print it with F3 on the main screen, or talven print).</p>\n";
  } else {
    out += "<p class=\"report-note\">";
    html(out, report_file);
    out += " as built in run " + run_no + ", " + std::to_string(blocks) +
           " blocks, one per report page; each opens on a click and prints on a sheet of its own.</p>\n";
    // Already escaped by report_blocks; a second pass would show its tags as text.
    out += report_html;
  }
  // The script stands at the end of the body because it looks up the tables as soon as it runs,
  // and they must exist by then.
  out += "</section>\n</main>\n<script nonce=\"" + script_nonce + "\">" + kScript + "</script>\n</body>\n</html>\n";

  // An empty result means that the page was written; otherwise it is the reason, shown with the
  // file name, or with "standard output" when no file was given.
  if (const std::string err = write_whole(out_file, out); !err.empty()) {
    std::fprintf(stderr, "talven: cannot write %s: %s\n", out_file.empty() ? "standard output" : out_file.c_str(),
                 err.c_str());
    return kExitNotBuilt;
  }
  return kExitBuilt;
}

}  // namespace talven
