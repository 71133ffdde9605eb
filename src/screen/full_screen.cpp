/*
 * Draws the framed full-screen window with the cursor off, and turns the cursor on just for the
 * time an outside command runs.
 */
#include "screen/full_screen.hpp"

namespace scr {

using platform::attr;

FullScreen::FullScreen(Style style, uint8_t colour) : w_(platform::kRows, platform::kCols, colour, 1, 1) {
  // The frame keeps this attribute whatever colour the caller passes.
  constexpr uint8_t kBlue = attr(1, 1);
  if (style == Blocks) {
    w_.text(1, 1, std::string(80, '\xdb'), kBlue);
    w_.text_rows(2, 1, 23, "\xdb" + std::string(78, ' ') + "\xdb", kBlue);
    w_.text(25, 1, std::string(80, '\xdb'), kBlue);
  } else {
    w_.frame(Window::Lines::Single, kBlue);
  }
  platform::Screen::get().hide_cursor();
}

void run_outside_command(const std::function<void()>& run) {
  auto& s = platform::Screen::get();
  s.show_cursor(platform::kRows, 1);
  run();
  s.hide_cursor();
}

}  // namespace scr
