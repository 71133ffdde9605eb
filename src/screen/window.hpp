// Windows, items and fields: the screen conventions every procedure of the system follows.
//
// A window opens over the screen (keeping a copy of the cells beneath, put back when it
// closes), draws its items and runs the procedure's loop: declare the keys that end the wait,
// accept() waits for input on the current field and reports the field just completed and the
// key that completed it; the procedure acts on that and accepts again.
//
// Field rules:
// - Fields are numbered from 1 in the order they are created (create them in screen order).
// - Hidden fields complete at once, without reading a key, with the last key pressed.
// - After a field completes forward the cursor moves to the next field; moving back (Esc, Up on
//   choice and pause fields, Shift+Tab on entry fields) goes to the nearest earlier field the
//   cursor has already been on in this window, passing over hidden and never-entered fields,
//   and lands on the first field (the hidden first field) when there is none.
// - A declared key ends the wait at once, whatever field is current; accept() then reports the
//   current field with that key, and the cursor stays where it is.
// - commit() (accept_form() calls it on Ctrl+Enter) takes all values shown into their
//   variables and starts completing mode: the fields from the current one on complete forward
//   one after another without waiting (reported with Ctrl+Enter), each with its checks; a
//   required field left blank ends completing mode on that field, and so does select().
// - The current field is drawn in the selected-field colour (platform::selected).
#pragma once
#include <functional>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keys.hpp"
#include "platform/screen.hpp"
#include "platform/text.hpp"

namespace scr {

using platform::Key;
using platform::KeyPress;

enum EntryFlags : unsigned {
  kRequired = 1,      // a blank value cannot be completed forward
  kCapitals = 2,      // typed letters become capitals; the text is shown in capitals on entry
  kLeftJustify = 4,   // leading blanks removed when the field is completed forward
};

struct Choice {
  int row, col;        // relative to the window
  std::string text;    // code page 437; its first character is the value stored
  uint8_t colour;
};

struct Event {
  int field = 0;          // the field just completed (or current, for a declared key)
  KeyPress key;           // the key that completed it
  bool completed = true;  // false when a declared key ended the wait on the current field
  // Ctrl+Esc: the user leaves the window (also reported once the program is asked to end).
  bool leave() const { return !completed && key.key == Key::CtrlEsc; }
};

class Window {
 public:
  // A window with a fixed position: top-left corner at screen row top, column left.
  Window(int rows, int cols, uint8_t colour, int top, int left);
  // A window without a fixed position, placed from the screen area used last.
  Window(int rows, int cols, uint8_t colour);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Where a window of rows x cols without a fixed position opens (top row, left column).
  static std::pair<int, int> placement(int rows, int cols, const platform::Area& last);

  int top() const { return top_; }
  int left() const { return left_; }
  uint8_t colour() const { return colour_; }
  int abs_row(int r) const { return top_ + r - 1; }
  int abs_col(int c) const { return left_ + c - 1; }

  // ---- items drawn by the window (positions relative to the window, from 1) ----
  void text(int r, int c, std::string_view cp437, uint8_t colour);
  void text(int r, int c, std::string_view cp437) { text(r, c, cp437, colour_); }
  // The same text on `count` rows from row r down.
  void text_rows(int r, int c, int count, std::string_view cp437, uint8_t colour);
  void blank(int r, int c, int rows, int cols, uint8_t colour);
  // The window's frame in code page 437 box-drawing characters: the top row, the side rows
  // (a line, blanks, a line) and the bottom row.
  enum class Lines { Single, Double };
  void frame(Lines lines, uint8_t colour);
  // A display field: the value cut or blank-padded to width.
  void show(int r, int c, int width, std::string_view value, uint8_t colour);

  // ---- fields; each returns its number ----
  int hidden(int r, int c);
  // An entry field editing `width` bytes at var (blank-padded, no terminator).
  int entry(int r, int c, int width, char* var, uint8_t colour, unsigned flags = 0);
  // A number field of `digits` digits: digits only, shown right-aligned with blanks for
  // leading zeros; the value is kept in *var.
  int number(int r, int c, int digits, int* var, uint8_t colour);
  // A choice field shown at (r, c) (its width is 1: the stored value) with its choices drawn
  // as separate items; the highlighted choice is the one equal to *var, else the first.
  int choice(int r, int c, char* var, uint8_t colour, std::vector<Choice> choices);
  // A pause field: waits for one key; the prompt is drawn at (r, c).
  int pause(int r, int c, std::string_view prompt, uint8_t colour);
  // A selector field (list bar): `rows` rows of `width` columns from (r, c).
  int selector(int r, int c, int rows, int width, uint8_t colour);

  // Draws every field with its variable's value (the current one's edit is dropped).
  void display();
  void display(int field);

  // ---- the loop ----
  // Clears the keys that end the wait and declares these.
  void declare(std::initializer_list<Key> keys);
  Event accept();
  // accept() with the keys every window answers alike: Ctrl+Esc and Ctrl+Enter end the wait
  // besides the procedure's own `keys`, and Ctrl+Esc is reported as Event::leave(). In a form
  // Ctrl+Enter commits (commit()) and the wait goes on, the fields completing forward; in a list
  // it is reported, and the list acts on the bar's entry as on Enter.
  Event accept_form(std::initializer_list<Key> keys = {});
  Event accept_list(std::initializer_list<Key> keys = {});
  // Makes a field current; ends completing mode.
  void select(int field);
  // Takes all values shown into their variables and starts completing mode from the current field.
  void commit();
  bool completing() const { return completing_; }
  void end_completing() { completing_ = false; }
  // Takes the current field's shown text into its variable.
  void update();
  int current() const { return cur_ + 1; }
  KeyPress last_key() const { return last_key_; }

  // ---- selector fields ----
  int bar() const { return bar_; }
  void set_bar(int row);
  // How many rows of the page (from the top) show an entry; the bar rests only on those.
  void set_filled(int rows) { filled_ = rows; }
  // Screen row and column of the selector's cells on a bar row.
  int selector_row(int bar_row) const;
  int selector_col() const;
  int selector_width() const;

 private:
  enum class Kind { Hidden, Entry, Number, Choice, Pause, Selector };
  enum class Move { None, Forward, Back };
  struct Field {
    Kind kind = Kind::Hidden;
    int r = 1, c = 1, width = 0;
    uint8_t colour = 0;
    unsigned flags = 0;
    char* text = nullptr;
    int* num = nullptr;
    std::vector<Choice> choices;
    std::string prompt;
    int rows = 0;
    bool visited = false;
  };

  void open();
  static Field make(Kind kind, int r, int c, int width, uint8_t colour);
  int add(Field f);
  void draw(const Field& f, bool current);
  void draw_entry(const Field& f, std::string_view value, bool current);
  std::string shown_number(const Field& f, std::string_view typed) const;
  void load_edit(const Field& f);
  void store_edit(Field& f, bool forward);
  int choice_index(const Field& f) const;
  bool complete_forward(Field& f);
  bool is_declared(Key k) const;
  // Declares Ctrl+Esc, Ctrl+Enter and keys.
  void declare_with_conventions(std::initializer_list<Key> keys);
  // Waits for keys on the current field, handing each key to the handler of the field's kind.
  // Returns true with ev set when accept() must report, false when the cursor moved (move_
  // set) and the loop goes on.
  bool wait(Field& f, Event& ev);
  void mark_area(const Field& f);

  // What a field kind's key handler tells the wait: wait for the next key on the field, report
  // ev, or leave the field (the cursor moves as move_ says).
  enum class Step { Stay, Report, Leave };
  struct Handler;
  struct HiddenKeys;
  struct EntryKeys;
  struct NumberKeys;
  struct ChoiceKeys;
  struct PauseKeys;
  struct SelectorKeys;
  static const Handler& handler(Kind kind);
  // Helpers of the handlers: the cursor as it was when the wait began; the field drawn as not
  // current with that cursor; moving back or forward from the field.
  void restore_cursor();
  void normal(Field& f);
  Step leave_back(Field& f);
  Step leave_forward(Field& f, const KeyPress& k, Event& ev);
  std::optional<Step> end_edit(Field& f, const KeyPress& k, Event& ev);

  int rows_, cols_, top_, left_;
  uint8_t colour_;
  std::vector<platform::Cell> saved_;
  std::vector<Field> fields_;
  std::vector<Key> declared_;
  int cur_ = 0;
  Move move_ = Move::None;
  bool completing_ = false;
  KeyPress last_key_;
  // edit state of the current entry or number field
  int edit_field_ = -1;
  std::string edit_;
  int caret_ = 0;
  bool insert_ = true;
  // choice highlight of the current choice field
  int highlight_ = 0;
  // selector state; while the bar is drawn, the row it is on and the cells beneath it
  int bar_ = 1;
  int filled_ = 0;
  int bar_row_ = 0;
  std::vector<platform::Cell> under_bar_;
  // the cursor when the wait on the current field began
  platform::Cursor wait_cursor_;
};

// The stop box: the message between single quotes and "Press Esc to quit program, Enter to
// continue". Esc, Ctrl+Esc or Ctrl+Q end the program (Screen::request_quit, the message kept
// as Screen::stop_text) and return false; Enter or Ctrl+Enter close the box and return true;
// any other key beeps. line, when given, is the stop as one line for standard error (the
// message without the padding of its fields, files named by their full paths): what the
// sink is given and what stop_text keeps; otherwise the message is.
bool stop_box(std::string_view message, std::string_view line = {});

// Where stop boxes go when no one sees the screen (runs from the command line): the sink is
// given the stop's line instead and answers as the user would (true: Enter; false: Esc, which
// ends the program as the box does). An empty sink: the screen again.
void set_stop_sink(std::function<bool(std::string_view message)> sink);

// The text without its outer blanks, centred in width characters (see platform/text.hpp).
using platform::centred;

// The status line (row 25): the text without its outer blanks, centred ((81 - L) / 2 blanks
// before it), blanks after it up to column 80, in the given colours.
void status_line(std::string_view text, uint8_t colour);

// Blanks the whole screen in the given colours.
void blank_screen(uint8_t colour);

}  // namespace scr
