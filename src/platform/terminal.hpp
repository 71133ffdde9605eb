// The terminal backend on ncursesw: presents the grid (code page 437 drawn as Unicode, the 16
// PC colours as the terminal's 16), reads keys through KeyDecoder, hands the terminal to outside
// programs, and restores the terminal on every way out (normal end, SIGINT, SIGTERM, SIGHUP,
// crash signals); SIGTSTP suspends cleanly and the grid is redrawn on resumption.
// This is the only part of the program that includes curses.
#pragma once
#include "platform/screen.hpp"

namespace platform {

class Terminal : public Backend {
 public:
  // Takes the terminal (alternate screen, raw keys, keyboard protocols pushed) and attaches
  // itself to Screen::get(). ok() is false when there is no usable terminal.
  Terminal();
  ~Terminal() override;  // gives the terminal back as it was
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  bool ok() const { return ok_; }

  void present(const Grid& grid, const Cursor& cursor) override;
  void beep() override;
  KeyPress read_key() override;
  std::optional<KeyPress> poll_key() override;
  void leave_for_child() override;
  void back_from_child() override;

 private:
  bool ok_ = false;
};

}  // namespace platform
