// The terminal backend on ncursesw: presents the grid (code page 437 in the terminal's
// character set, with curses' line-drawing set for frames and blocks where the locale cannot
// show them; the 16 PC colours as the terminal's), reads keys through KeyDecoder, hands the
// terminal to outside programs in front of the program's own screen, and restores the
// terminal on every way out (normal end, SIGINT, SIGTERM, SIGHUP, crash signals); SIGTSTP
// suspends cleanly and the grid is redrawn on resumption.
// This is the only part of the program that includes curses.
#pragma once
#include <array>
#include <atomic>
#include <string>
#include <string_view>

#include "platform/screen.hpp"

struct screen;  // curses' SCREEN

namespace platform {

// The keyboard protocols to request from a terminal, from its answers to the questions the
// program asks at start (kitty's flags query "CSI ? u", XTVERSION "CSI > q", and primary device
// attributes "CSI c", answered last): kitty's protocol where the terminal answered its query,
// xterm's modifyOtherKeys where it named itself xterm or tmux, none where it answered neither.
struct KeyboardProtocols {
  std::string push, pop;  // the requests, and their undoing
  std::string typed;      // the bytes that were no answer: keys typed meanwhile
};
KeyboardProtocols keyboard_protocols(std::string_view answers);
// Whether the answers are all in: the device attributes have come.
bool keyboard_answers_complete(std::string_view answers);

class Terminal : public Backend {
 public:
  // Takes the terminal (alternate screen, raw keys, keyboard protocols pushed where the
  // terminal answers for them) and attaches itself to Screen::get(). ok() is false when there
  // is no usable terminal; problem() then says why, in one line.
  Terminal();
  ~Terminal() override;  // gives the terminal back as it was
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  bool ok() const { return ok_; }
  const std::string& problem() const { return problem_; }

  void present(const Grid& grid, const Cursor& cursor) override;
  void beep() override;
  KeyPress read_key() override;
  std::optional<KeyPress> poll_key() override;
  void discard_input() override;
  void leave_for_child() override;
  void back_from_child() override;

 private:
  // How one code page 437 character is drawn: a character of the terminal's set, with
  // A_ALTCHARSET for one of curses' line-drawing characters.
  struct Glyph {
    wchar_t wc = L'?';
    unsigned long extra = 0;  // attr_t
  };

  // Whether the terminal's description allows a screen at all; sets problem_ when not.
  bool usable_terminal(const char* name);
  // Asks the terminal which keyboard protocols it answers for and chooses push_ and pop_;
  // keys typed meanwhile go to the decoder.
  void choose_keyboard_protocols();
  void choose_glyphs();
  // Gives the terminal back (keyboard protocols popped, console bell reset, curses ended);
  // only the first call after taking it acts. Called from signal handlers too.
  void leave();
  // After a suspension (SIGTSTP, then SIGCONT): the terminal taken again, full redraw next.
  void resume();
  void define_terminfo_keys();
  // The bytes the terminal has sent already, read without waiting (a resize noted).
  std::string pending_input();
  // A decoded key as the program may take it: nothing is done blind, so a character the code
  // page lacks, or any key while the terminal is too small, only beeps (nullopt).
  std::optional<KeyPress> usable(std::optional<KeyPress> k);
  static void crash_handler(int sig);
  static void tstp_handler(int sig);

  bool ok_ = false;
  std::string problem_;
  ::screen* screen_ = nullptr;
  bool console_ = false;       // the Linux console: its bell is set to the system's beep
  std::string push_, pop_;     // the keyboard-protocol requests and their undoing
  std::array<Glyph, 256> glyphs_{};
  std::atomic<bool> active_{false};  // the terminal is in the program's mode
  std::atomic<bool> full_redraw_{true};
  Grid shown_;                 // what the terminal shows now
  KeyDecoder decoder_;
};

}  // namespace platform
