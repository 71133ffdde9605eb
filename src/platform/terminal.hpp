// The terminal backend on ncursesw: presents the grid (code page 437 drawn as Unicode, the 16
// PC colours as the terminal's 16), reads keys through KeyDecoder, hands the terminal to outside
// programs in front of the program's own screen, and restores the terminal on every way out (normal end, SIGINT, SIGTERM, SIGHUP,
// crash signals); SIGTSTP suspends cleanly and the grid is redrawn on resumption.
// This is the only part of the program that includes curses.
#pragma once
#include <atomic>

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
  void leave_for_child() override;
  void back_from_child() override;

 private:
  // Gives the terminal back (keyboard protocols popped, console bell reset, curses ended);
  // only the first call after taking it acts. Called from signal handlers too.
  void leave();
  // After a suspension (SIGTSTP, then SIGCONT): the terminal taken again, full redraw next.
  void resume();
  void define_terminfo_keys();
  static void crash_handler(int sig);
  static void tstp_handler(int sig);

  bool ok_ = false;
  bool console_ = false;       // the Linux console: its bell is set to the system's beep
  std::atomic<bool> active_{false};  // the terminal is in the program's mode
  std::atomic<bool> full_redraw_{true};
  Grid shown_;                 // what the terminal shows now
  KeyDecoder decoder_;
};

}  // namespace platform
