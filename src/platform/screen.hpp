// The text-mode screen: a grid of 25 rows by 80 columns of code page 437 cells with PC text
// attributes, and the keyboard. Everything the system draws goes into this grid; a backend
// (the terminal, or the headless one of the tests) presents it and supplies the keys.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keys.hpp"

namespace platform {

constexpr int kRows = 25;
constexpr int kCols = 80;

// PC text attribute: low four bits foreground, bits 4-6 background, top bit blink.
constexpr uint8_t attr(int fg, int bg) { return static_cast<uint8_t>((fg & 15) | ((bg & 7) << 4)); }
constexpr int fg_of(uint8_t a) { return a & 15; }
constexpr int bg_of(uint8_t a) { return (a >> 4) & 7; }
// The selected-field colour: foreground and background swapped, the bright bit cleared.
constexpr uint8_t selected(uint8_t a) { return attr(bg_of(a), fg_of(a) & 7); }

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

// Rows and columns count from 1.
class Grid {
 public:
  Cell& at(int row, int col) { return cells_[(row - 1) * kCols + (col - 1)]; }
  const Cell& at(int row, int col) const { return cells_[(row - 1) * kCols + (col - 1)]; }
  static bool inside(int row, int col) { return row >= 1 && row <= kRows && col >= 1 && col <= kCols; }
  // One row as UTF-8 text (trailing blanks kept), for test messages.
  std::string row_text(int row) const;
  // The whole grid as text rows with a colour map, readable in a failure message.
  std::string dump() const;
  bool operator==(const Grid&) const = default;

 private:
  std::array<Cell, kRows * kCols> cells_{};
};

struct Cursor {
  bool visible = false;
  int row = 1, col = 1;
};

// The screen area used last (the last field edited, or the last text, blank area or field
// drawn), from which a window without a fixed position is placed.
struct Area {
  int row = 1, col = 1, width = 0;
};

// What a backend does: show the grid, beep, read a key, and give the terminal to a child.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void present(const Grid& grid, const Cursor& cursor) = 0;
  virtual void beep() = 0;
  // Waits for the next key. Returns Key::CtrlEsc once the program is asked to end.
  virtual KeyPress read_key() = 0;
  // A key already typed, without waiting; nothing when none is there.
  virtual std::optional<KeyPress> poll_key() { return std::nullopt; }
  // A key typed ahead, while the program shows no prompt: as poll_key (a script of keys gives
  // only the keys that stand before its next check).
  virtual std::optional<KeyPress> poll_typed_key() { return poll_key(); }
  // Drops every key typed ahead (before an alert, so that no key typed earlier answers it).
  virtual void discard_input() {
    while (poll_typed_key()) {
    }
  }
  // Before an outside program runs: the screen presented with the cursor at row 25, column 1,
  // and the terminal in its normal state, the program's screen still the one shown.
  virtual void leave_for_child() = 0;
  // After it ended: the terminal taken back and the whole grid repainted.
  virtual void back_from_child() = 0;
};

class Screen {
 public:
  // The program's one screen. Until a backend is attached it draws into the grid only and
  // reads Ctrl+Esc as every key.
  static Screen& get();

  void attach(Backend* backend);  // nullptr detaches
  Backend* backend() const { return backend_; }

  Grid& grid() { return grid_; }
  const Grid& grid() const { return grid_; }

  // Drawing, in screen coordinates; cells off the screen are cut. While the colour override
  // is set every cell is drawn in the override colours.
  void put(int row, int col, std::string_view cp437, uint8_t a);
  void fill(int row, int col, int rows, int cols, uint8_t ch, uint8_t a);
  void set_attr(int row, int col, int cols, uint8_t a);  // recolours cells, keeps characters
  // Scrolls the rectangle by n rows (n > 0 up, n < 0 down); freed rows keep their old cells.
  void scroll(int row, int col, int rows, int cols, int n);
  // Writes cells as they are, without the override (restoring a saved background).
  void restore(int row, int col, const Cell& cell) { if (Grid::inside(row, col)) grid_.at(row, col) = cell; }

  void set_override(std::optional<uint8_t> a) { override_ = a; }
  std::optional<uint8_t> override_colour() const { return override_; }

  void hide_cursor() { cursor_.visible = false; }
  void show_cursor(int row, int col) { cursor_ = Cursor{true, row, col}; }
  const Cursor& cursor() const { return cursor_; }

  const Area& last_area() const { return last_; }
  void set_last_area(int row, int col, int width) { last_ = Area{row, col, width}; }

  void beep();
  int beeps() const { return beeps_; }

  // Presents the grid and waits for a key. While the program is ending, returns Ctrl+Esc at once.
  KeyPress read_key();
  void present();
  // A key already typed, without waiting (for waits that can be given up); nothing when none
  // is there, without a backend, or while the program is ending.
  std::optional<KeyPress> poll_key();
  // The backend's poll_typed_key and discard_input (nothing without a backend or while the
  // program is ending).
  std::optional<KeyPress> poll_typed_key();
  void discard_input();
  // The key read last (Key::None before any).
  KeyPress last_key() const { return last_key_; }

  // The orderly end of the program: every window's wait then ends with Ctrl+Esc, so each
  // procedure closes its window and returns; nothing outside is run any more.
  void request_quit() { quitting_ = true; }
  bool quitting() const { return quitting_; }
  // The message of the stop box whose Esc ended the program (empty when none did); the
  // program tells it once more after the terminal is given back.
  void set_stop_text(std::string text) { stop_text_ = std::move(text); }
  const std::string& stop_text() const { return stop_text_; }

  // Hands the terminal to an outside program and takes it back (see Backend).
  void leave_for_child();
  void back_from_child();

  // Back to the start state (blank light grey on black grid, no override, cursor hidden,
  // last area 1,1,0, not quitting, no stop text); the tests start every scenario from here.
  void reset();

 private:
  Grid grid_;
  Backend* backend_ = nullptr;
  std::optional<uint8_t> override_;
  Cursor cursor_;
  Area last_;
  int beeps_ = 0;
  bool quitting_ = false;
  std::string stop_text_;
  KeyPress last_key_;
};

}  // namespace platform
