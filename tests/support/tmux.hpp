// Drives the real program in a tmux pane of 80 x 25 and reads the pane back, characters and
// PC colours, for the real-terminal tests.
#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct PaneCell {
  std::string ch;  // the character as UTF-8 (a line-drawing one as the terminal shows it)
  int fg = 7, bg = 0;  // PC colour numbers (0..15)
  bool operator==(const PaneCell&) const = default;
};

class TmuxPane {
 public:
  // Starts `command` in a fresh tmux server of its own, in a pane of 80 x 25, with extended
  // keys passed on (Ctrl+Enter, Ctrl+Esc). ok() is false when tmux cannot run here.
  TmuxPane(const std::string& command, const std::string& dir);
  ~TmuxPane();
  bool ok() const { return ok_; }

  // Sends keys by tmux's names ("C-Enter", "F1", "BTab", "IC", "DC", "C-NPage", "Escape") or
  // literal text with literal = true.
  void keys(const std::vector<std::string>& names);
  void text(const std::string& literal);
  // Sends keys by name all at once, as one burst of input.
  void burst(const std::vector<std::string>& names);
  // Reads the pane.
  std::vector<std::vector<PaneCell>> capture() const;
  std::string row(int r) const;  // row r (from 1) as text
  // Waits until some row holds the text; false on time-out.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Waits until no row holds the text.
  bool wait_gone(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // The cursor's row and column (from 1), and whether it is shown.
  struct CursorAt {
    int row = 0, col = 0;
    bool shown = false;
  };
  CursorAt cursor() const;
  // The process id of the pane's first process.
  long pane_pid() const;
  // Resizes the pane (the window of the tmux session).
  void resize(int cols, int rows);
  // Whether the program in the pane has ended.
  bool ended() const;
  // Starts the pane's command again (killing what runs there still).
  void respawn();
  // The pane's text with what has scrolled off its top, lines that wrapped joined whole.
  std::string scrollback() const;
  std::string dump() const;

 private:
  std::string tmux(const std::string& args) const;
  std::string socket_;
  bool ok_ = false;
};

}  // namespace testing_support
