#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>

#include "data/files.hpp"
#include "platform/cp437.hpp"
#include "platform/screen.hpp"
#include "platform/waits.hpp"
#include "report/report.hpp"
#include "report/report_builder.hpp"
#include "run/run.hpp"
#include "screen/full_screen.hpp"
#include "shell/globals.hpp"

namespace talven {

using platform::attr;

namespace {

constexpr uint8_t kText = attr(15, 1);
// The blank rows below the command: a line of how far the command has got, and under it the
// command's messages, scrolling within their rows.
constexpr int kProgressRow = 10, kFirstMessageRow = 12, kLastMessageRow = 23;
// Above the command, while it runs: how to stop it.
constexpr int kStopRow = 3;
constexpr const char* kStopText = "Esc or Ctrl+C: stop the query";
constexpr int kLeft = 4, kWidth = 74;

std::string elapsed_text(long long ms) {
  const long long secs = ms / 1000;
  char buf[32];
  if (secs >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", secs / 60, secs % 60);
  return buf;
}

// A message line as the screen can show it: code page 437, control characters as blanks,
// tabs to the next stop of 8.
std::string screen_text(std::string_view utf8) {
  std::string out;
  for (char c : platform::utf8_to_cp437(utf8)) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '\t') out.append(8 - out.size() % 8, ' ');
    else out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  return out;
}

}  // namespace

std::string progress_text(long long bytes, long long lines, long long elapsed_ms) {
  return "Listing so far: " + report::with_separators(lines) + " lines, " + report::with_separators(bytes) +
         " bytes   Elapsed: " + elapsed_text(elapsed_ms);
}

void RUNQRY() {
  auto& s = platform::Screen::get();
  // A blue screen: the block frame and the background blue on blue, the inside a blank area
  // in bright white on blue.
  scr::FullScreen screen(scr::FullScreen::Blocks, attr(1, 1));
  scr::Window& w = screen.window();
  w.blank(2, 2, 23, 78, kText);
  w.text(5, 4, "Running: ", kText);
  for (int row = 5; row <= 8; ++row) w.show(row, 13, 60, "", kText);

  const std::string command = form_command_line();
  const std::string shown = text_of(COMMAND_LINE);
  for (int i = 0; i < 4; ++i) w.show(5 + i, 13, 60, std::string_view(shown).substr(size_t(i) * 60, 60), kText);

  GETLINES();
  if (s.last_key().key == platform::Key::Esc) return;
  if (s.quitting()) return;  // the program is ending: nothing more is run

  // What is drawn while the command runs lies in rows the screen leaves blank; the windows
  // that follow are placed as if it were not there.
  const platform::Area area = s.last_area();
  std::deque<std::string> messages;
  CommandView view;
  view.progress = [&](long long bytes, long long lines, long long ms) {
    w.show(kProgressRow, kLeft, kWidth, progress_text(bytes, lines, ms), kText);
    s.present();
  };
  view.message = [&](std::string_view line) {
    std::string text = screen_text(line);
    do {
      messages.push_back(text.substr(0, kWidth));
      text.erase(0, std::min<size_t>(text.size(), kWidth));
    } while (!text.empty());
    while (int(messages.size()) > kLastMessageRow - kFirstMessageRow + 1) messages.pop_front();
    for (size_t i = 0; i < messages.size(); ++i) w.show(kFirstMessageRow + int(i), kLeft, kWidth, messages[i], kText);
  };
  view.finished = [&] {
    w.show(kStopRow, kLeft, kWidth, "", kText);
    s.set_last_area(area.row, area.col, area.width);
  };
  w.show(kStopRow, kLeft, kWidth, kStopText, kText);
  run_and_report(command, view);
}

}  // namespace talven
