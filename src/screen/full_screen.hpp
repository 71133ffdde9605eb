// The full-screen blue windows that stand over the screen while an outside program runs, and
// the cursor rule for outside programs.
#pragma once
#include <functional>

#include "screen/window.hpp"

namespace scr {

class FullScreen {
 public:
  enum Style {
    Blocks,  // rows 1 and 25 of full blocks, rows 2-24 a block, 78 blanks, a block; blue on blue
    Lines,   // a single-line frame drawn blue on blue
  };
  // Opens a 25 x 80 window at row 1, column 1 in `colour`, draws its frame and hides the cursor.
  explicit FullScreen(Style style, uint8_t colour = platform::attr(15, 1));
  Window& window() { return w_; }

 private:
  Window w_;
};

// Runs an outside command: the cursor is put at row 25, column 1 and shown first, and hidden
// again afterwards.
void run_outside_command(const std::function<void()>& run);

}  // namespace scr
