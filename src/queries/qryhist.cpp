#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "data/files.hpp"
#include "data/history.hpp"
#include "platform/cp437.hpp"
#include "platform/screen.hpp"
#include "platform/text.hpp"
#include "platform/waits.hpp"
#include "queries/queries.hpp"
#include "report/report_builder.hpp"
#include "screen/window.hpp"
#include "store/keyed_error.hpp"

namespace talven {

using platform::attr;
using platform::Key;
using scr::Window;

namespace {

constexpr uint8_t kWindow = attr(15, 4);  // white on red
constexpr uint8_t kFrame = attr(0, 4);    // black on red
constexpr uint8_t kBlocks = attr(14, 4);  // yellow on red
constexpr int kRows = 20, kCols = 78;     // both windows
constexpr int kPage = 12;                 // list rows 6 to 17
constexpr int kInner = kCols - 2;         // columns 2 to 77
constexpr int kBarCells = 15;             // the block bar of a run, columns 62 to 76
constexpr int kListBar = 59;              // the list bar, columns 2 to 60: a run's blocks beside
                                          // it keep their yellow on red on the chosen row too

void draw_frame(Window& w) {
  w.frame(Window::Lines::Single, kFrame);
  const std::string separator = "\xc3" + std::string(kInner, '\xc4') + "\xb4";
  for (int r : {3, 5, 18}) w.text(r, 1, separator, kFrame);
}

// Text right-aligned in width cells (cut on the left when longer).
std::string right(const std::string& s, int width) {
  if (int(s.size()) >= width) return s.substr(s.size() - size_t(width));
  return std::string(size_t(width) - s.size(), ' ') + s;
}

std::string count(long long n) { return report::with_separators(n); }

// A change in bytes or files with its sign: "+1,234", "-56", "0".
std::string signed_count(long long n) {
  if (n == 0) return "0";
  return (n > 0 ? "+" : "-") + report::with_separators(n > 0 ? n : -n);
}

// A run's moment in local time: "mm/dd/yy hh:mm:ss", the date as the report prints it.
std::string when_text(int64_t when) {
  const std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return report::format_run_date({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}) + " " + clock;
}

// The blocks of a run's bar: its total in half cells of kBarCells, scaled to the largest total
// (full blocks, then a left half block); a total above 0 shows at least the half block.
std::string bar_of(long long total, long long largest) {
  if (total <= 0 || largest <= 0) return "";
  const long double share = static_cast<long double>(total) / static_cast<long double>(largest);
  long long halves = static_cast<long long>(share * (2 * kBarCells) + 0.5L);
  halves = std::clamp<long long>(halves, 1, 2 * kBarCells);
  std::string out(size_t(halves / 2), '\xdb');
  if (halves % 2) out += '\xdd';
  return out;
}

// A name cut to width: when longer, its first width - 2 characters and "..", so that the cut
// shows (as a place shows its end after "..").
std::string cut(const std::string& name, int width) {
  if (int(name.size()) <= width) return name;
  return name.substr(0, size_t(width - 2)) + "..";
}

// A big file's place, directory and full name in the code page's glyphs; when longer than width, its end after "..".
std::string place_of(const data::BigFile& f, int width) {
  std::string p = f.directory;
  if (!p.empty() && p.back() != '/') p += '/';
  p = data::shown_text(p + f.name);
  if (int(p.size()) <= width) return p;
  return ".." + p.substr(p.size() - size_t(width - 2));
}

// The stop box for a HISTORY file that cannot be read; false when the user ends the program.
// (On standard error the file is named by its full path in the data directory.)
bool read_failed(int code) {
  const std::string name = data::history_file_name(), error = " - Error: " + data::history_error_text(code);
  std::string path = name;
  std::error_code ec;
  if (name.find('.') != std::string::npos)  // a file of the data directory, not the server's tables
    if (const auto dir = std::filesystem::current_path(ec); !ec) path = platform::utf8_to_cp437((dir / name).string());
  return scr::stop_box("Cannot Read " + name + error, "Cannot Read " + path + error);
}

std::string query_name() { return std::string(platform::trim_right({data::QUE().QUERYFIL, 15})); }

}  // namespace

data::HistoryRun& HISTORY_RUN() {
  static data::HistoryRun run;
  return run;
}

void QRYHIST() {
  auto& screen = platform::Screen::get();
  const std::string name = query_name();
  // No query under the bar (an empty list, or one another station deleted): there is no run
  // history to show, as for any key with nothing to act on.
  if (name.empty()) {
    screen.beep();
    return;
  }
  std::vector<data::HistoryRun> runs;
  platform::before_wait();  // reading the server can take a moment: the screen is up to date first
  if (const int rc = data::history_runs(name, &runs); rc != 0) {
    read_failed(rc);
    return;
  }

  Window w(kRows, kCols, kWindow, 3, 2);
  draw_frame(w);
  w.text(2, 3, "Run History of " + name, kWindow);
  w.text(4, 3, "Date", kWindow);
  w.text(4, 12, "Time", kWindow);
  w.text(4, 21, right("Files", 11), kWindow);
  w.text(4, 33, right("Total Bytes", 19), kWindow);
  w.text(4, 53, right("Unusual", 8), kWindow);
  w.text(4, 62, "Relative Size", kWindow);
  w.text(19, 3, "ENTER - what changed   PGUP/PGDN - page   ESC - escape", kWindow);
  const int first = w.hidden(19, 76);
  const int second = w.hidden(19, 76);
  const int list = w.selector(6, 2, kPage, kListBar, kWindow);
  screen.hide_cursor();

  int top = 0;  // the index in runs of the list's first row
  long long largest = 0;

  auto show_count = [&] {
    const std::string n = runs.size() == 1 ? "1 run" : std::to_string(runs.size()) + " runs";
    w.text(2, 61, right(n, 16), kWindow);
  };
  auto show_row = [&](int row) {
    const int i = top + row - 1;
    w.blank(5 + row, 2, 1, kInner, kWindow);
    if (i >= int(runs.size())) return;
    const data::HistoryRun& r = runs[size_t(i)];
    w.text(5 + row, 3, when_text(r.when), kWindow);
    w.text(5 + row, 21, right(count(r.file_count), 11), kWindow);
    w.text(5 + row, 33, right(count(r.total_bytes), 19), kWindow);
    w.text(5 + row, 53, right(count(r.unusual_count), 8), kWindow);
    w.text(5 + row, 62, bar_of(r.total_bytes, largest), kBlocks);
  };
  auto show_page = [&] {
    largest = 0;
    for (const auto& r : runs) largest = std::max(largest, r.total_bytes);
    top = std::clamp(top, 0, std::max(0, int(runs.size()) - kPage));
    for (int row = 1; row <= kPage; ++row) show_row(row);
    const int filled = std::min(kPage, int(runs.size()) - top);
    w.set_filled(filled);
    w.set_bar(std::clamp(w.bar(), 1, std::max(1, filled)));
    show_count();
    if (runs.empty()) {
      w.text(6, 3, "No runs of this query are kept yet.", kWindow);
      w.text(8, 3, "A run is kept each time its report is built (F2, or talven run).", kWindow);
    }
  };
  // The runs read again (another station may have added or removed some), the bar back on the
  // run it was on, on the same row where it can be.
  auto reread = [&](int64_t id) {
    std::vector<data::HistoryRun> fresh;
    if (const int rc = data::history_runs(name, &fresh); rc != 0) {
      read_failed(rc);
      return;
    }
    runs = std::move(fresh);
    const auto it = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.id == id; });
    if (it != runs.end()) {
      const int i = int(it - runs.begin());
      top = std::clamp(i - (w.bar() - 1), 0, std::max(0, int(runs.size()) - kPage));
      w.set_bar(i - top + 1);
    }
    show_page();
  };

  w.set_bar(1);
  show_page();

  for (;;) {
    const scr::Event ev = w.accept_list();
    const Key k = ev.key.key;
    if (screen.quitting()) break;
    if (ev.leave()) break;
    if (ev.field == first) {
      if (k == Key::Esc) break;
      continue;
    }
    if (ev.field == second) {
      w.select(k == Key::Esc ? first : list);
      continue;
    }
    if (ev.field != list || runs.empty()) continue;
    const int n = int(runs.size());
    const int last_top = std::max(0, n - kPage);
    switch (k) {
      case Key::Enter: {
        const int64_t id = runs[size_t(top + w.bar() - 1)].id;
        data::HistoryRun& run = HISTORY_RUN();
        const int rc = data::history_run(name, id, &run);
        if (rc == platform::kRecordNotFound) {
          // Removed meanwhile (beyond the runs kept, by a later run of another station).
          reread(id);
          break;
        }
        if (rc != 0) {
          if (!read_failed(rc)) return;
          break;
        }
        QRYCHNG();
        if (screen.quitting()) return;
        reread(id);
        break;
      }
      case Key::Down:  // the bar was on the last row
        if (top < last_top) {
          ++top;
          show_page();
        }
        break;
      case Key::Up:  // the bar was on the first row
        if (top > 0) {
          --top;
          show_page();
        }
        break;
      case Key::PgDn:
        top = std::min(top + kPage, last_top);
        show_page();
        break;
      case Key::PgUp:
        top = std::max(0, top - kPage);
        show_page();
        break;
      case Key::CtrlPgUp:
        top = 0;
        w.set_bar(1);
        show_page();
        break;
      case Key::CtrlPgDn:
        top = last_top;
        w.set_bar(kPage);
        show_page();
        break;
      default:
        break;  // typed characters, Backspace, Ins, Del: nothing
    }
  }
}

void QRYCHNG() {
  auto& screen = platform::Screen::get();
  const data::HistoryRun& run = HISTORY_RUN();
  data::HistoryRun before;
  bool found = false;
  if (const int rc = data::history_previous(query_name(), run.id, &before, &found); rc != 0) {
    read_failed(rc);
    return;
  }
  const data::HistoryRun* earlier = found ? &before : nullptr;
  const std::vector<data::BigFileChange> files = data::big_file_changes(earlier, run);
  const std::vector<data::OwnerChange> owners = data::owner_changes(earlier, run);

  Window w(kRows, kCols, kWindow, 5, 2);
  draw_frame(w);
  const int first = w.hidden(19, 77);
  const int wait = w.pause(19, 77, "", kWindow);
  screen.hide_cursor();

  bool by_owner = false;
  int page = 0;

  auto pages = [&] {
    const int lines = int(by_owner ? owners.size() : files.size());
    return std::max(1, (lines + kPage - 1) / kPage);
  };
  auto show_file = [&](int row, const data::BigFileChange& c) {
    const char* kind = c.kind == data::BigFileChange::Kind::New     ? "New"
                       : c.kind == data::BigFileChange::Kind::Grown ? "Grown"
                                                                    : "Gone";
    w.text(row, 3, kind, kWindow);
    // The size in this run: a file gone has none (its last size is the change).
    const long long now = c.kind == data::BigFileChange::Kind::Gone ? 0 : c.file.size;
    w.text(row, 9, right(count(now), 13), kWindow);
    w.text(row, 23, right(signed_count(c.change), 14), kWindow);
    w.show(row, 38, 10, cut(c.file.owner, 10), kWindow);
    w.text(row, 49, place_of(c.file, 28), kWindow);
  };
  auto show_owner = [&](int row, const data::OwnerChange& c) {
    w.show(row, 3, 12, cut(c.total.owner, 12), kWindow);
    w.text(row, 16, right(count(c.total.files), 10), kWindow);
    w.text(row, 27, right(signed_count(c.files_change), 8), kWindow);
    w.text(row, 36, right(count(c.total.bytes), 19), kWindow);
    w.text(row, 56, right(signed_count(c.bytes_change), 17), kWindow);
    if (c.is_new) w.text(row, 74, "New", kWindow);
    else if (c.total.files == 0 && c.total.bytes == 0) w.text(row, 74, "Gone", kWindow);
  };
  auto show = [&] {
    w.blank(2, 2, 1, kInner, kWindow);
    w.blank(4, 2, 1, kInner, kWindow);
    w.blank(6, 2, kPage, kInner, kWindow);
    w.blank(19, 2, 1, kInner, kWindow);
    const std::string what = by_owner ? "Owners" : "Big Files";
    if (earlier)
      w.text(2, 3, what + ": Run of " + when_text(run.when) + " against " + when_text(before.when), kWindow);
    else
      w.text(2, 3,
             what + ": First Run " + when_text(run.when) + ", every " + (by_owner ? "owner" : "big file") +
                 " is new",
             kWindow);
    if (by_owner) {
      w.text(4, 3, "Owner", kWindow);
      w.text(4, 16, right("Files", 10), kWindow);
      w.text(4, 27, right("Change", 8), kWindow);
      w.text(4, 36, right("Bytes", 19), kWindow);
      w.text(4, 56, right("Change", 17), kWindow);
    } else {
      w.text(4, 3, "What", kWindow);
      w.text(4, 9, right("Size", 13), kWindow);
      w.text(4, 23, right("Change", 14), kWindow);
      w.text(4, 38, "Owner", kWindow);
      w.text(4, 49, "Directory and Name", kWindow);
    }
    const int lines = int(by_owner ? owners.size() : files.size());
    for (int row = 0; row < kPage && page * kPage + row < lines; ++row) {
      const size_t i = size_t(page * kPage + row);
      if (by_owner) show_owner(6 + row, owners[i]);
      else show_file(6 + row, files[i]);
    }
    if (lines == 0) {
      const char* none = by_owner       ? "No files with an owner in this run."
                         : run.big_files.empty() && (!earlier || earlier->big_files.empty())
                             ? "No big files (above 2,000,000 bytes) in this run."
                             : "No big file appeared, grew or went since the run before.";
      w.text(6, 3, none, kWindow);
    }
    w.text(19, 3, std::string(by_owner ? "TAB - big files" : "TAB - owners") + "   PGUP/PGDN - page   ESC - escape",
           kWindow);
    w.text(19, 60, right("Page " + std::to_string(page + 1) + " of " + std::to_string(pages()), 17), kWindow);
  };
  show();

  for (;;) {
    const scr::Event ev = w.accept_list({Key::Tab, Key::PgUp, Key::PgDn, Key::CtrlPgUp, Key::CtrlPgDn, Key::Home,
                                         Key::End, Key::Up, Key::Down});
    const Key k = ev.key.key;
    if (screen.quitting()) return;
    if (ev.leave()) return;
    if (ev.field == first) {
      if (k == Key::Esc) return;
      continue;
    }
    if (ev.completed) {  // any other key on the page: nothing
      screen.beep();
      w.select(wait);
      continue;
    }
    switch (k) {
      case Key::Tab:
        by_owner = !by_owner;
        page = 0;
        break;
      case Key::PgDn: page = std::min(page + 1, pages() - 1); break;
      case Key::PgUp: page = std::max(page - 1, 0); break;
      case Key::Home: case Key::CtrlPgUp: page = 0; break;
      case Key::End: case Key::CtrlPgDn: page = pages() - 1; break;
      default: screen.beep(); continue;
    }
    show();
  }
}

}  // namespace talven
