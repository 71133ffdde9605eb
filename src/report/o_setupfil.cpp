#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "data/files.hpp"
#include "data/history.hpp"
#include "platform/command.hpp"
#include "platform/released_files.hpp"
#include "platform/screen.hpp"
#include "platform/settings.hpp"
#include "platform/waits.hpp"
#include "report/report.hpp"
#include "report/report_builder.hpp"
#include "run/run.hpp"
#include "screen/full_screen.hpp"
#include "screen/window.hpp"
#include "shell/globals.hpp"
#include "store/keyed_error.hpp"

namespace talven {

using platform::attr;

namespace {

constexpr uint8_t kProgress = attr(11, 1);
constexpr uint8_t kWhite = attr(15, 1);

// ROW_COUNT in the progress window: 6 characters ending in column 20, right-aligned, blanks
// before the number. A count past 999,999 needs more than 6 characters: the field then grows
// to the left over the window's blank inside (as far as column 2, room for 999,999,999,999,999)
// instead of losing its leading digits.
void show_row_count(scr::Window& w, long n) {
  constexpr int kRight = 20, kWidth = 6, kInsideLeft = 2;
  const std::string text = report::with_separators(n);
  const int width = std::min(std::max(kWidth, int(text.size())), kRight - kInsideLeft + 1);
  std::string cell(size_t(width), ' ');
  const size_t take = std::min(text.size(), cell.size());
  cell.replace(cell.size() - take, take, text.substr(text.size() - take));
  w.show(5, kRight - width + 1, width, cell, kWhite);
}

// The line counter of the current page after listing line `row` was written on it: a page of
// N lines holds N - 5 listing lines; with N of 5 or less every line opens a page of its own.
int page_line_of(long row, int lines_per_page) {
  const long per_page = lines_per_page - 5;
  if (per_page <= 0 || row <= 0) return row <= 0 ? 0 : 1;
  return int((row - 1) % per_page + 1);
}

int g_history_error = 0;

}  // namespace

int history_error() { return g_history_error; }

void O_SETUPFIL() {
  auto& s = platform::Screen::get();
  ROW_COUNT = 0;
  PAGE_LINE = 0;

  // For a run under way the report is built as its command writes the listing: the "Running:"
  // screen, with its line of how far the listing has got and the command's messages, stays in
  // sight while the command runs, and the window opens once the command has ended, for the
  // rest of the build and the move into place.
  RunUnderWay* const run = run_under_way();
  std::optional<scr::Window> window;
  auto open_window = [&]() -> scr::Window& {
    if (!window) {
      window.emplace(10, 33, kProgress);
      window->frame(scr::Window::Lines::Double, kWhite);
      window->text(3, 6, "Row Being Processed", kProgress);
      show_row_count(*window, ROW_COUNT);
      s.present();
    }
    return *window;
  };
  if (run == nullptr) open_window();

  const data::QueRecord& q = data::QUE();
  report::ReportInput in;
  in.query_name.assign(q.QUERYFIL, 15);
  in.description.assign(q.QUERYDES, 50);
  in.query_lines = {std::string(q.QUERYLIN1, 60), std::string(q.QUERYLIN2, 60),
                    std::string(q.QUERYLIN3, 60), std::string(q.QUERYLIN4, 60)};
  in.output_file = trim_right(text_of(OUTPUT_FILE));
  in.lines_per_page = LINES_PER_PAGE;
  in.server_volume_prefix = platform::server_volume_prefix();
  if (run != nullptr) {
    in.listing_source = run->listing;
    in.report_file = run->report_file;
    in.unusual_file = run->unusual_file;
    in.lock_whole_build = false;
  }

  // The terminal is brought up to date now and then, not for every line of a long listing.
  using Clock = std::chrono::steady_clock;
  Clock::time_point shown_at{};
  const int page_limit = LINES_PER_PAGE;

  // The window shows the count whenever anyone can see it: the terminal is brought up to date
  // now and then (not for every line of a long listing), and before every stop box and wait.
  long shown = ROW_COUNT;
  auto show = [&] {
    if (!window && run != nullptr && run->ended()) open_window();
    if (window && shown != ROW_COUNT) show_row_count(*window, shown = ROW_COUNT);
  };
  report::ReportCallbacks cb;
  cb.today = [] { return report::local_today(); };
  // The count every 256 lines (and before a stop box and at the end): the page's line counter
  // and the clock are looked at then.
  cb.progress_every = 256;
  cb.progress = [&](long row_count) {
    ROW_COUNT = row_count;
    if ((row_count & 255) != 0 && row_count > 255) return;
    PAGE_LINE = page_line_of(row_count, page_limit);
    const auto now = Clock::now();
    if (now - shown_at >= std::chrono::milliseconds(50)) {
      shown_at = now;
      show();
      s.present();
    }
  };
  cb.stop = [&](const std::string& text) {
    // A run's build that fails leaves the listing in the output file, whole once the command
    // has ended.
    if (run != nullptr) run->keep_listing();
    if (run != nullptr && platform::termination_signal() != 0) return true;
    show();
    return scr::stop_box(text);
  };
  if (run != nullptr) {
    cb.listing_done = [&] {
      const bool keep = run->wait_for_end();
      if (keep) show();
      return keep;
    };
  }
  cb.run_command = [&](const std::vector<std::string>& words) {
    show();
    std::string message;
    int status = 0;
    scr::run_outside_command([&] { status = platform::run_program(words, &message); });
    if (status != 0 && message.empty()) message = "Error: " + std::to_string(status);
    return status == 0 ? std::string() : message;
  };
  cb.rename_tmp = [] { F_RENAME_TMP(); };
  cb.waiting = [&](bool waiting) {
    show();
    scr::Window& w = open_window();
    w.show(7, 4, 27, waiting ? "Waiting for another station" : "", kProgress);
    w.show(8, 4, 27, waiting ? "   Press Esc to give up" : "", kProgress);
    s.present();
  };
  // Esc gives the wait up; other keys only beep, as the window takes no input.
  cb.give_up = [&] {
    while (auto k = s.poll_key()) {
      if (k->key == platform::Key::Esc) return true;
      s.beep();
    }
    return false;
  };

  data::RunSummary summary(in.server_volume_prefix);
  in.summary = &summary;
  g_history_error = 0;
  const int moved = reports_moved();
  const report::ReportResult result = report::build_report(in, cb);
  // A report in place: its run goes into the run history.
  if (result.outcome == report::ReportResult::Outcome::Completed && reports_moved() != moved) {
    if (run != nullptr) run->report_in_place();
    data::HistoryRun kept = summary.take();
    kept.query = std::string(trim_right(std::string_view(q.QUERYFIL, 15)));
    kept.when = int64_t(std::time(nullptr));
    kept.station = data::history_station();
    kept.lines_per_page = LINES_PER_PAGE;
    platform::before_wait();
    g_history_error = data::history_add(&kept, data::history_keep());
    // The summary is let go beside what follows (its big files may run into the hundred thousands).
    platform::release_in_background([gone = std::make_shared<data::HistoryRun>(std::move(kept))]() mutable { gone.reset(); });
    if (g_history_error != 0 && !s.quitting())
      scr::stop_box("Cannot Write " + data::history_file_name() + " - Error: " + data::history_error_text(g_history_error) +
                    "; the report is built, its run is not kept");
  }
  if (platform::termination_signal() != 0) s.request_quit();
  ROW_COUNT = result.row_count;
  PAGE_LINE = page_line_of(result.row_count, page_limit);
  // Every run ends by closing its last page, which starts the count of a page again.
  if (result.outcome == report::ReportResult::Outcome::Completed) PAGE_LINE = 1;
}

}  // namespace talven
