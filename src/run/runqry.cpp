#include <string>

#include "data/files.hpp"
#include "platform/command.hpp"
#include "platform/screen.hpp"
#include "report/report.hpp"
#include "run/run.hpp"
#include "screen/full_screen.hpp"
#include "shell/globals.hpp"

namespace talven {

using platform::attr;

void RUNQRY() {
  constexpr uint8_t kText = attr(15, 1);
  auto& s = platform::Screen::get();
  // A blue screen: the block frame and the background blue on blue, the inside a blank area
  // in bright white on blue.
  scr::FullScreen screen(scr::FullScreen::Blocks, attr(1, 1));
  scr::Window& w = screen.window();
  w.blank(2, 2, 23, 78, kText);
  w.text(5, 4, "Running: ", kText);
  for (int row = 5; row <= 8; ++row) w.show(row, 13, 60, "", kText);

  const data::QueRecord& q = data::QUE();
  set_text(OUTPUT_FILE, query_file_name(q.QUERYFIL, ".QRY"));
  // The four parameter lines at their full width: a word broken at the end of a line goes on
  // with the first character of the next.
  std::string joined;
  joined.append(q.QUERYLIN1, 60).append(q.QUERYLIN2, 60).append(q.QUERYLIN3, 60).append(q.QUERYLIN4, 60);
  const std::string command = std::string(trim_right(joined)) + " > " + std::string(trim_right(text_of(OUTPUT_FILE)));
  set_text(COMMAND_LINE, command);

  const std::string shown = text_of(COMMAND_LINE);
  for (int i = 0; i < 4; ++i) w.show(5 + i, 13, 60, std::string_view(shown).substr(size_t(i) * 60, 60), kText);

  GETLINES();
  if (s.last_key().key == platform::Key::Esc) return;
  if (s.quitting()) return;  // the program is ending: nothing more is run

  // The user's own command line, passed whole (redirection included, whatever its length).
  scr::run_outside_command([&] { platform::run_command(trim_right(shown)); });
  O_SETUPFIL();
}

}  // namespace talven
