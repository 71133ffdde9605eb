/*
 * Puts windows on the character screen, runs the fields in them and shows the stop box for errors.
 * A window saves the cells it covers when it opens and puts them back when it is destroyed, so
 * overlapping windows must close in reverse order of opening. Fields are added in order, and
 * accept() takes the user through them, returning an Event for a completed field or for a key the
 * caller must handle. The caller's variables hold the values, while edit_, highlight_ and bar_
 * hold unfinished input. What each kind of field does with keys is in the handlers, which wait()
 * drives. Drawing also records a last area, beside which a window without a given position opens.
 */
#include "screen/window.hpp"

#include <algorithm>

#include "platform/text.hpp"
#include <optional>

namespace scr {

using platform::Screen;

namespace {

// An empty text counts as blank too, since all_of is true for an empty range.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' '; });
}

// The capital of a letter: a-z, and the small letters of code page 437 whose capital it has
// (ü é ä å ç æ ö ñ); every other character stays as it is.
char upper(char c) {
  if (c >= 'a' && c <= 'z') return char(c - 'a' + 'A');
  // The cast matters where char is signed: there 0x81 would be a negative number and match no
  // case.
  switch (static_cast<unsigned char>(c)) {
    case 0x81: return '\x9a';
    case 0x82: return '\x90';
    case 0x84: return '\x8e';
    case 0x86: return '\x8f';
    case 0x87: return '\x80';
    case 0x91: return '\x92';
    case 0x94: return '\x99';
    case 0xa4: return '\xa5';
    default: return c;
  }
}

}  // namespace


// Finds a place that leaves the area visible: rows below it, else above it, else centred; columns
// to its right, else ending at its first column, else centred. On a 25-row screen with R = 10, an
// area on row 5 gives top 6, and one on row 20 gives top 10, so the box fills rows 10 to 19.
std::pair<int, int> Window::placement(int R, int C, const platform::Area& a) {
  int top, left;
  if (a.row + R <= platform::kRows) top = a.row + 1;
  else if (R <= a.row - 1) top = a.row - R;
  else top = (platform::kRows - R) / 2 + 1;
  if (a.col + a.width + C - 1 <= platform::kCols) left = a.col + a.width;
  else if (C <= a.col) left = a.col - C + 1;
  else left = (platform::kCols - C) / 2 + 1;
  return {top, left};
}

Window::Window(int rows, int cols, uint8_t colour, int top, int left)
    : rows_(rows), cols_(cols), top_(top), left_(left), colour_(colour) {
  open();
}

// The last area is read here, so whatever was drawn or marked just before decides where the window
// opens.
Window::Window(int rows, int cols, uint8_t colour) : rows_(rows), cols_(cols), colour_(colour) {
  auto [t, l] = placement(rows, cols, Screen::get().last_area());
  top_ = t;
  left_ = l;
  open();
}

void Window::open() {
  auto& g = Screen::get().grid();
  saved_.reserve(size_t(rows_) * cols_);
  for (int r = 0; r < rows_; ++r)
    for (int c = 0; c < cols_; ++c) {
      const int sr = top_ + r, sc = left_ + c;
      // A cell off the screen is saved as an empty one, so that saved_ has exactly rows_ * cols_
      // entries and the destructor's running index stays in step.
      saved_.push_back(platform::Grid::inside(sr, sc) ? g.at(sr, sc) : platform::Cell{});
    }
  Screen::get().fill(top_, left_, rows_, cols_, ' ', colour_);
}

// Walks the cells in the same order as open(), row by row, which is what matches each saved cell
// to its place.
Window::~Window() {
  auto& s = Screen::get();
  size_t i = 0;
  for (int r = 0; r < rows_; ++r)
    for (int c = 0; c < cols_; ++c) s.restore(top_ + r, left_ + c, saved_[i++]);
}

// Rows and columns count from 1 within the window. The text becomes the last area, so a window
// placed automatically after it opens beside it.
void Window::text(int r, int c, std::string_view t, uint8_t colour) {
  Screen::get().put(abs_row(r), abs_col(c), t, colour);
  Screen::get().set_last_area(abs_row(r), abs_col(c), int(t.size()));
}

void Window::text_rows(int r, int c, int count, std::string_view t, uint8_t colour) {
  for (int i = 0; i < count; ++i) text(r + i, c, t, colour);
}

// Only the bottom row of the blanked block becomes the last area, so that a window opening below
// it starts under the whole block.
void Window::blank(int r, int c, int rows, int cols, uint8_t colour) {
  Screen::get().fill(abs_row(r), abs_col(c), rows, cols, ' ', colour);
  Screen::get().set_last_area(abs_row(r + rows - 1), abs_col(c), cols);
}

// The side rows are written with blanks between the borders, so the frame wipes the inside and
// must be drawn before the contents. cols_ and rows_ must be at least 2 for both borders to fit.
void Window::frame(Lines lines, uint8_t colour) {
  const bool d = lines == Lines::Double;
  const std::string across(size_t(cols_ - 2), d ? '\xcd' : '\xc4');
  text(1, 1, (d ? "\xc9" : "\xda") + across + (d ? "\xbb" : "\xbf"), colour);
  text_rows(2, 1, rows_ - 2, (d ? "\xba" : "\xb3") + std::string(size_t(cols_ - 2), ' ') + (d ? "\xba" : "\xb3"), colour);
  text(rows_, 1, (d ? "\xc8" : "\xc0") + across + (d ? "\xbc" : "\xd9"), colour);
}

// Cuts or pads the value to exactly width characters, so that a shorter value leaves nothing of a
// longer one behind.
void Window::show(int r, int c, int width, std::string_view value, uint8_t colour) {
  std::string v(value.substr(0, size_t(width)));
  v.resize(size_t(width), ' ');
  text(r, c, v, colour);
}

Window::Field Window::make(Kind kind, int r, int c, int width, uint8_t colour) {
  Field f;
  f.kind = kind;
  f.r = r;
  f.c = c;
  f.width = width;
  f.colour = colour;
  return f;
}

// Returns the field's number, which counts from 1 as in select(), display(int) and Event, while
// cur_ and edit_field_ are indexes from 0.
int Window::add(Field f) {
  fields_.push_back(std::move(f));
  return int(fields_.size());
}

int Window::hidden(int r, int c) { return add(make(Kind::Hidden, r, c, 0, colour_)); }

// var must point to width characters that outlive the window. It is read and written as a fixed
// block padded with blanks, and no terminating zero is looked for or stored.
int Window::entry(int r, int c, int width, char* var, uint8_t colour, unsigned flags) {
  Field f = make(Kind::Entry, r, c, width, colour);
  f.flags = flags;
  f.text = var;
  return add(std::move(f));
}

// digits is also the limit on what can be typed. The typed text goes through std::stoi, which
// throws when the value does not fit an int; nine digits always fit in 32 bits.
int Window::number(int r, int c, int digits, int* var, uint8_t colour) {
  Field f = make(Kind::Number, r, c, digits, colour);
  f.num = var;
  return add(std::move(f));
}

// The first character of a choice's text is its value: it is what gets stored in *var and what
// choice_index() compares. The choices have their own rows and columns, relative to the window.
int Window::choice(int r, int c, char* var, uint8_t colour, std::vector<Choice> choices) {
  Field f = make(Kind::Choice, r, c, 1, colour);
  f.text = var;
  f.choices = std::move(choices);
  return add(std::move(f));
}

int Window::pause(int r, int c, std::string_view prompt, uint8_t colour) {
  Field f = make(Kind::Pause, r, c, int(prompt.size()), colour);
  f.prompt = std::string(prompt);
  return add(std::move(f));
}

int Window::selector(int r, int c, int rows, int width, uint8_t colour) {
  Field f = make(Kind::Selector, r, c, width, colour);
  f.rows = rows;
  return add(std::move(f));
}

// Gives the screen row of a bar row in the first selector field. Screen rows count from 1, so 0
// means the window has no selector.
int Window::selector_row(int bar_row) const {
  for (const auto& f : fields_)
    if (f.kind == Kind::Selector) return abs_row(f.r + bar_row - 1);
  return 0;
}

int Window::selector_col() const {
  for (const auto& f : fields_)
    if (f.kind == Kind::Selector) return abs_col(f.c);
  return 0;
}

int Window::selector_width() const {
  for (const auto& f : fields_)
    if (f.kind == Kind::Selector) return f.width;
  return 0;
}

// Only the lower limit is kept here; the upper one is applied by the selector's handler when the
// wait starts.
void Window::set_bar(int row) { bar_ = std::max(1, row); }

// With nothing typed yet the variable's value is shown. In four columns a typed "007" becomes
// three blanks and 7, "0000" becomes three blanks and 0, and the value 12345 keeps its last
// digits, 2345.
std::string Window::shown_number(const Field& f, std::string_view typed) const {
  std::string digits = typed.empty() ? std::to_string(f.num ? *f.num : 0) : std::string(typed);
  if (int(digits.size()) > f.width) digits = digits.substr(digits.size() - size_t(f.width));
  // A leading zero shows as a blank; the last digit always shows.
  size_t nz = 0;
  while (nz + 1 < digits.size() && digits[nz] == '0') digits[nz++] = ' ';
  return std::string(size_t(f.width) - digits.size(), ' ') + digits;
}

// A value that matches no choice gives 0, the first choice. An empty list gives 0 as well, so
// callers check that there are choices before using the index.
int Window::choice_index(const Field& f) const {
  for (size_t i = 0; i < f.choices.size(); ++i)
    if (f.text && !f.choices[i].text.empty() && f.choices[i].text[0] == *f.text) return int(i);
  return 0;
}

void Window::draw_entry(const Field& f, std::string_view value, bool current) {
  std::string v(value.substr(0, size_t(f.width)));
  v.resize(size_t(f.width), ' ');
  Screen::get().put(abs_row(f.r), abs_col(f.c), v, current ? platform::selected(f.colour) : f.colour);
}

// Hidden and selector fields return early and leave the last area alone: the first has no look,
// and the rows of the second are drawn by the list's own code.
void Window::draw(const Field& f, bool current) {
  auto& s = Screen::get();
  switch (f.kind) {
    case Kind::Hidden:
    case Kind::Selector:
      return;
    case Kind::Entry: {
      std::string v(f.text, size_t(f.width));
      if (f.flags & kCapitals && current) std::transform(v.begin(), v.end(), v.begin(), upper);
      draw_entry(f, v, current);
      break;
    }
    case Kind::Number:
      draw_entry(f, shown_number(f, ""), current);
      break;
    case Kind::Choice:
      s.put(abs_row(f.r), abs_col(f.c), std::string(1, f.text ? *f.text : ' '), f.colour);
      for (const auto& ch : f.choices) s.put(abs_row(ch.row), abs_col(ch.col), ch.text, ch.colour);
      break;
    case Kind::Pause:
      s.put(abs_row(f.r), abs_col(f.c), f.prompt, current ? platform::selected(f.colour) : f.colour);
      break;
  }
  s.set_last_area(abs_row(f.r), abs_col(f.c), f.width);
}

// Forgetting the edit makes the fields start again from their variables, so typed text that was
// not stored with update() is lost.
void Window::display() {
  edit_field_ = -1;
  for (const auto& f : fields_) draw(f, false);
}

// Drops the unfinished edit only when it belongs to this field; redrawing another field does not
// disturb it. A number out of range is ignored.
void Window::display(int field) {
  if (field < 1 || field > int(fields_.size())) return;
  if (field - 1 == edit_field_) edit_field_ = -1;
  draw(fields_[size_t(field - 1)], false);
}

// Replaces the earlier list. A declared key ends the wait before the field's handler sees it, and
// is reported as not completed.
void Window::declare(std::initializer_list<Key> keys) { declared_.assign(keys.begin(), keys.end()); }

bool Window::is_declared(Key k) const {
  return std::find(declared_.begin(), declared_.end(), k) != declared_.end();
}

void Window::declare_with_conventions(std::initializer_list<Key> keys) {
  declared_.assign({Key::CtrlEsc, Key::CtrlEnter});
  declared_.insert(declared_.end(), keys.begin(), keys.end());
}

// Ctrl+Enter is handled here: commit() switches to completing mode, and the next accept() reports
// the current field as completed. The mode stays on between calls, so a caller that keeps calling
// gets one event per field without a wait, up to a required field that is blank.
Event Window::accept_form(std::initializer_list<Key> keys) {
  for (;;) {
    declare_with_conventions(keys);
    const Event ev = accept();
    if (ev.completed || ev.key.key != Key::CtrlEnter) return ev;
    commit();  // takes every value shown, the highlighted choice as Enter would
  }
}

// Unlike accept_form(), hands Ctrl+Enter to the caller as a key that completed nothing.
Event Window::accept_list(std::initializer_list<Key> keys) {
  declare_with_conventions(keys);
  return accept();
}

// Overrides the move that the last event left pending and ends completing mode, so a caller can
// send the user to any field after an event.
void Window::select(int field) {
  if (field < 1 || field > int(fields_.size())) return;
  // Making the field being edited current again (after the help, say) keeps the edit where
  // it was, cursor included; any other field starts from its variable.
  if (field - 1 != cur_) edit_field_ = -1;
  cur_ = field - 1;
  move_ = Move::None;
  completing_ = false;
  if (fields_[size_t(cur_)].kind == Kind::Choice) highlight_ = choice_index(fields_[size_t(cur_)]);
}

// Does nothing when the edit already belongs to the current field. That is how text and caret
// survive a declared key, after which accept() starts a new wait on the same field.
void Window::load_edit(const Field& f) {
  if (edit_field_ == cur_) return;
  edit_field_ = cur_;
  caret_ = 0;
  insert_ = true;
  if (f.kind == Kind::Entry) {
    edit_.assign(f.text, size_t(f.width));
    if (f.flags & kCapitals) std::transform(edit_.begin(), edit_.end(), edit_.begin(), upper);
  } else {
    edit_.clear();  // a number field: the digits typed so far
  }
}

// forward tells a completion from a mere save: only a completion left-justifies, so "  ab " in a
// field of five becomes "ab   ". A number field with nothing typed keeps its variable's value. The
// edit is closed afterwards.
void Window::store_edit(Field& f, bool forward) {
  if (edit_field_ != cur_) return;
  if (f.kind == Kind::Entry) {
    std::string v = edit_;
    if (forward && (f.flags & kLeftJustify)) {
      size_t lead = v.find_first_not_of(' ');
      v = lead == std::string::npos ? std::string() : v.substr(lead);
      v.resize(size_t(f.width), ' ');
    }
    std::copy(v.begin(), v.end(), f.text);
  } else if (f.kind == Kind::Number && !edit_.empty()) {
    *f.num = std::stoi(edit_);
  }
  edit_field_ = -1;
}

// Brings the current field's variable up to what is on the screen without completing the field,
// for a caller that acts on a declared key and needs the value.
void Window::update() {
  if (cur_ < int(fields_.size())) {
    Field& f = fields_[size_t(cur_)];
    if (f.kind == Kind::Choice) {
      if (!f.choices.empty()) *f.text = f.choices[size_t(highlight_)].text[0];
      return;
    }
    // store_edit() closes the edit, so its owner is put back; otherwise the next wait would reload
    // the field and lose the caret.
    const int keep = edit_field_;
    store_edit(f, false);
    edit_field_ = keep;  // the edit goes on where it was
  }
}

void Window::commit() {
  update();
  completing_ = true;
}

// Narrows the last area to the bar row or the highlighted choice, so that a window opened for it
// appears beside that item and not beside the field's corner.
void Window::mark_area(const Field& f) {
  auto& s = Screen::get();
  if (f.kind == Kind::Selector) s.set_last_area(abs_row(f.r + bar_ - 1), abs_col(f.c), f.width);
  else if (f.kind == Kind::Choice && !f.choices.empty()) {
    const auto& ch = f.choices[size_t(highlight_)];
    s.set_last_area(abs_row(ch.row), abs_col(ch.col), int(ch.text.size()));
  } else s.set_last_area(abs_row(f.r), abs_col(f.c), f.width);
}

// Completes a field forward in completing mode; false when a required field is blank.
bool Window::complete_forward(Field& f) {
  if (f.kind == Kind::Entry) {
    // A field the user never reached is loaded from its variable here, so it gets the same
    // capitals, required check and justifying as one completed with Enter.
    load_edit(f);
    if ((f.flags & kRequired) && is_blank(edit_)) return false;
    store_edit(f, true);
    draw(f, false);
  } else if (f.kind == Kind::Number) {
    load_edit(f);
    store_edit(f, true);
    draw(f, false);
  } else if (f.kind == Kind::Choice) {
    if (!f.choices.empty()) *f.text = f.choices[size_t(highlight_)].text[0];
    draw(f, false);
    mark_area(f);
  }
  f.visited = true;
  return true;
}

Event Window::accept() {
  auto& s = Screen::get();
  for (;;) {
    // Tested in each round, so once the program is quitting no field waits for a key again and the
    // caller sees Ctrl+Esc.
    if (s.quitting()) {
      last_key_ = platform::key(Key::CtrlEsc);
      return Event{cur_ + 1, last_key_, false};
    }
    // The move left by the previous event is made only now, which gives the caller the chance to
    // replace it with select(). On the last field a forward move stays where it is.
    if (move_ == Move::Forward) {
      if (cur_ + 1 < int(fields_.size())) cur_++;
    } else if (move_ == Move::Back) {
      // Going back skips fields that were never visited and hidden ones. Index 0 is taken when no
      // other fits, even if hidden: a hidden first field then reports itself at once, with the key
      // that led back to it.
      int to = 0;
      for (int j = cur_ - 1; j > 0; --j)
        if (fields_[size_t(j)].visited && fields_[size_t(j)].kind != Kind::Hidden) {
          to = j;
          break;
        }
      cur_ = to;
    }
    if (move_ != Move::None && fields_[size_t(cur_)].kind == Kind::Choice)
      highlight_ = choice_index(fields_[size_t(cur_)]);
    // Cleared before the wait, because the handlers set the next move and a stale one would be
    // made twice.
    move_ = Move::None;
    if (fields_.empty()) return Event{0, last_key_};
    Field& f = fields_[size_t(cur_)];
    if (f.kind == Kind::Hidden) {
      // It completes with the key pressed last in the program (in completing mode: Ctrl+Enter).
      if (!completing_) last_key_ = s.last_key();
      move_ = Move::Forward;
      return Event{cur_ + 1, last_key_};
    }
    if (completing_) {
      if (complete_forward(f)) {
        last_key_ = platform::key(Key::CtrlEnter);
        move_ = Move::Forward;
        return Event{cur_ + 1, last_key_};
      }
      // Completing mode ends at a required field left blank, and the user is asked for it by the
      // normal wait below.
      completing_ = false;
    }
    Event ev;
    // False means the cursor is leaving backward without an event; the next round makes the move.
    if (wait(f, ev)) return ev;
  }
}

// ---- the wait for keys on the current field: one handler per field kind ----

// What a field kind does while its field is current: how it looks, how it looks again when
// left, and what its keys do. Declared keys, Ctrl+Esc and Ctrl+Enter never reach it.
struct Window::Handler {
  virtual ~Handler() = default;
  // The field becomes current (called before it is marked as visited).
  virtual void start(Window&, Field&) const {}
  // Draws the field as current, before each key.
  virtual void show_current(Window&, Field&) const {}
  // Takes the current look off again, right after each key.
  virtual void take_off(Window&, Field&) const {}
  // Draws the field as it looks when it is not current.
  virtual void show_normal(Window&, Field&) const {}
  // Acts on a key. Report: ev holds what accept() reports; Leave: the cursor moves (move_).
  virtual Step key(Window& w, Field& f, const KeyPress& k, Event& ev) const = 0;
};

// Completes at once, forward, with the key pressed.
struct Window::HiddenKeys : Handler {
  Step key(Window& w, Field& f, const KeyPress& k, Event& ev) const override {
    return w.leave_forward(f, k, ev);
  }
};

// A text entry field: the edit of edit_ with its caret, in insert or overwrite mode.
struct Window::EntryKeys : Handler {
  void start(Window& w, Field& f) const override { w.load_edit(f); }
  void show_current(Window& w, Field& f) const override {
    w.draw_entry(f, w.edit_, true);
    Screen::get().show_cursor(w.abs_row(f.r), w.abs_col(f.c) + std::min(w.caret_, f.width - 1));
  }
  void show_normal(Window& w, Field& f) const override { w.draw_entry(f, w.edit_, false); }
  Step key(Window& w, Field& f, const KeyPress& k, Event& ev) const override {
    // Keys that end the edit are tried first; what remains only changes the text or the caret.
    if (auto step = w.end_edit(f, k, ev)) return *step;
    auto& s = Screen::get();
    std::string& edit = w.edit_;
    int& caret = w.caret_;
    const int end = int(platform::trim_right(edit).size());
    switch (k.key) {
      case Key::Left: caret = std::max(0, caret - 1); break;
      case Key::Right: caret = std::min(f.width - 1, caret + 1); break;
      case Key::Home: caret = 0; break;
      case Key::End: caret = std::min(end, f.width - 1); break;
      case Key::Ins: w.insert_ = !w.insert_; break;
      // The edit must stay exactly f.width characters long, so each erased character is made up
      // for by a blank at the end. With "abcd " and the caret at 2, Backspace gives "acd  " and
      // caret 1.
      case Key::Backspace:
        if (caret > 0) {
          edit.erase(size_t(--caret), 1);
          edit += ' ';
        }
        break;
      case Key::Del:
        edit.erase(size_t(caret), 1);
        edit += ' ';
        break;
      case Key::Char: {
        const char c = (f.flags & kCapitals) ? upper(char(k.ch)) : char(k.ch);
        if (w.insert_) {
          // Inserting is refused while the last column is occupied, since the pop_back below would
          // otherwise drop a character the user typed.
          if (edit.back() != ' ' || caret >= f.width) { s.beep(); break; }
          edit.insert(size_t(caret), 1, c);
          edit.pop_back();
        } else {
          edit[size_t(caret)] = c;
        }
        if (caret < f.width - 1) ++caret;
        break;
      }
      default:
        s.beep();
    }
    return Step::Stay;
  }
};

// A number field: the digits typed so far, shown right-aligned.
struct Window::NumberKeys : Handler {
  void start(Window& w, Field& f) const override { w.load_edit(f); }
  void show_current(Window& w, Field& f) const override {
    w.draw_entry(f, w.shown_number(f, w.edit_), true);
    Screen::get().show_cursor(w.abs_row(f.r), w.abs_col(f.c) + f.width - 1);
  }
  void show_normal(Window& w, Field& f) const override { w.draw_entry(f, w.shown_number(f, w.edit_), false); }
  // Typed digits replace the value instead of extending it: with 25 in the variable, typing 7
  // shows 7, and Backspace then empties the edit and shows 25 again.
  Step key(Window& w, Field& f, const KeyPress& k, Event& ev) const override {
    if (auto step = w.end_edit(f, k, ev)) return *step;
    const bool digit = k.key == Key::Char && k.ch >= '0' && k.ch <= '9';
    if (digit && int(w.edit_.size()) < f.width) w.edit_ += char(k.ch);
    else if (k.key == Key::Backspace && !w.edit_.empty()) w.edit_.pop_back();
    else Screen::get().beep();
    return Step::Stay;
  }
};

// A choice field: the highlight moves over the choices; Enter stores the highlighted one.
struct Window::ChoiceKeys : Handler {
  void start(Window& w, Field& f) const override {
    // Only the first visit reads the variable. Later waits keep the highlight where the user left
    // it, so a declared key such as one for help does not move it; real moves and select() set it
    // themselves.
    if (!f.visited) w.highlight_ = w.choice_index(f);
  }
  void show_current(Window& w, Field& f) const override {
    w.draw(f, false);
    if (!f.choices.empty()) {
      const auto& ch = f.choices[size_t(w.highlight_)];
      Screen::get().put(w.abs_row(ch.row), w.abs_col(ch.col), ch.text, platform::selected(ch.colour));
    }
  }
  void show_normal(Window& w, Field& f) const override { w.draw(f, false); }
  Step key(Window& w, Field& f, const KeyPress& k, Event& ev) const override {
    const int n = int(f.choices.size());
    int& highlight = w.highlight_;
    switch (k.key) {
      // Adding n - 1 steps back without going negative: with three choices, Left on index 0 gives
      // (0 + 3 - 1) % 3 = 2, the last.
      case Key::Left: case Key::ShiftTab: highlight = (highlight + n - 1) % n; return Step::Stay;
      case Key::Right: case Key::Tab: highlight = (highlight + 1) % n; return Step::Stay;
      case Key::Home: highlight = 0; return Step::Stay;
      case Key::End: highlight = n - 1; return Step::Stay;
      case Key::Enter: case Key::Down:
        *f.text = f.choices[size_t(highlight)].text[0];
        w.draw(f, false);
        // draw() has just set the last area to the field itself, so the chosen item is marked
        // after it.
        w.mark_area(f);
        w.move_ = Move::Forward;
        ev = Event{w.cur_ + 1, k};
        return Step::Report;
      case Key::Esc: case Key::Up:
        return w.leave_back(f);
      case Key::Char: {
        const char want = upper(char(k.ch));
        // The search starts after the highlight and comes back to it last, so pressing a letter
        // again steps through the choices that share it. With Add, Edit and Abort and the
        // highlight on Add, A goes to Abort, and A again to Add.
        for (int i = 1; i <= n; ++i) {
          const int j = (highlight + i) % n;
          if (upper(f.choices[size_t(j)].text[0]) == want) {
            highlight = j;
            return Step::Stay;
          }
        }
        Screen::get().beep();
        return Step::Stay;
      }
      default:
        Screen::get().beep();
        return Step::Stay;
    }
  }
};

// A pause field: any key completes it; Esc and Up move back.
struct Window::PauseKeys : Handler {
  void show_current(Window& w, Field& f) const override { w.draw(f, true); }
  void show_normal(Window& w, Field& f) const override { w.draw(f, false); }
  Step key(Window& w, Field& f, const KeyPress& k, Event& ev) const override {
    if (k.key == Key::Esc || k.key == Key::Up) return w.leave_back(f);
    return w.leave_forward(f, k, ev);
  }
};

// A selector field (list bar): the bar moves within the rows that show an entry; the keys the
// list handles end the wait.
struct Window::SelectorKeys : Handler {
  // Brings the bar within the field's rows, as set_bar() sets no upper limit.
  void start(Window& w, Field& f) const override { w.bar_ = std::clamp(w.bar_, 1, f.rows); }
  // The cells under the bar are kept before they are recoloured, for the full width even on an
  // empty list, because take_off() reads that many.
  void show_current(Window& w, Field& f) const override {
    auto& s = Screen::get();
    w.bar_row_ = w.abs_row(f.r + w.bar_ - 1);
    w.under_bar_.clear();
    for (int c = 0; c < f.width; ++c) w.under_bar_.push_back(s.grid().at(w.bar_row_, w.abs_col(f.c) + c));
    // An empty list shows no bar: it rests only on rows that show an entry.
    for (int c = 0; c < f.width && w.filled_ > 0; ++c) {
      auto& cell = s.grid().at(w.bar_row_, w.abs_col(f.c) + c);
      cell.attr = s.override_colour().value_or(platform::selected(f.colour));
    }
  }
  // Runs before the key is acted on, so the list can redraw or scroll its rows without the bar's
  // colour being carried along or old cells being put back over new ones.
  void take_off(Window& w, Field& f) const override {
    auto& g = Screen::get().grid();
    for (int c = 0; c < f.width; ++c) g.at(w.bar_row_, w.abs_col(f.c) + c) = w.under_bar_[size_t(c)];
  }
  Step key(Window& w, Field& f, const KeyPress& k, Event& ev) const override {
    int& bar = w.bar_;
    // The last row the bar may rest on, at least 1 so that the bar has a valid row on an empty
    // list. With 3 entries on 10 rows it is 3.
    const int last = std::max(1, std::min(w.filled_, f.rows));
    auto report = [&] {
      ev = Event{w.cur_ + 1, k};
      return Step::Report;
    };
    switch (k.key) {
      case Key::Up:
        if (bar == 1) return report();
        // When the page has become shorter, the bar goes straight to the last entry: from row 8
        // with 3 entries, Up gives row 3.
        bar = std::min(bar - 1, last);
        return Step::Stay;
      case Key::Down:
        // On the last row, or on an empty list, whose only row the bar stands on.
        if (bar == f.rows || w.filled_ == 0) return report();
        if (bar < last) ++bar;
        return Step::Stay;
      // These stop at the last entry and are not reported, so unlike Down they cannot make the
      // list scroll.
      case Key::Tab: case Key::Right:
        if (bar < last) ++bar;
        return Step::Stay;
      case Key::ShiftTab: case Key::Left:
        if (bar > 1) --bar;
        return Step::Stay;
      case Key::Home: bar = 1; return Step::Stay;
      case Key::End: bar = last; return Step::Stay;
      case Key::Esc:
        w.move_ = Move::Back;
        return Step::Leave;
      // Reporting leaves move_ at None, so the list stays the current field and the next accept()
      // waits on it again.
      case Key::Enter: case Key::Backspace: case Key::PgUp: case Key::PgDn: case Key::Ins:
      case Key::Del: case Key::CtrlPgUp: case Key::CtrlPgDn: case Key::Char:
        return report();
      default:
        Screen::get().beep();
        return Step::Stay;
    }
  }
};

// The handlers hold no state of their own and are shared by all windows; everything that changes
// is in the Window passed to them. A new Kind needs an entry at the matching place in the table.
const Window::Handler& Window::handler(Kind kind) {
  static const HiddenKeys hidden;
  static const EntryKeys entry;
  static const NumberKeys number;
  static const ChoiceKeys choice;
  static const PauseKeys pause;
  static const SelectorKeys selector;
  // In the order of Kind.
  static const Handler* const table[] = {&hidden, &entry, &number, &choice, &pause, &selector};
  return *table[static_cast<size_t>(kind)];
}

// Puts the cursor back as it was when the wait began, which wait() noted before the field showed
// its own.
void Window::restore_cursor() {
  auto& s = Screen::get();
  if (wait_cursor_.visible) s.show_cursor(wait_cursor_.row, wait_cursor_.col);
  else s.hide_cursor();
}

void Window::normal(Field& f) {
  handler(f.kind).show_normal(*this, f);
  restore_cursor();
}

Window::Step Window::leave_back(Field& f) {
  normal(f);
  move_ = Move::Back;
  return Step::Leave;
}

Window::Step Window::leave_forward(Field& f, const KeyPress& k, Event& ev) {
  normal(f);
  move_ = Move::Forward;
  ev = Event{cur_ + 1, k};
  return Step::Report;
}

// The keys that end the edit of an entry or number field: Enter and Tab complete it forward
// (a required entry field left blank stays), Esc and Shift+Tab move back keeping the edit.
std::optional<Window::Step> Window::end_edit(Field& f, const KeyPress& k, Event& ev) {
  switch (k.key) {
    case Key::Enter: case Key::Tab:
      if (f.kind == Kind::Entry && (f.flags & kRequired) && is_blank(edit_)) return Step::Stay;
      // Stored before drawing, because draw() shows the variable and not the edit.
      store_edit(f, true);
      draw(f, false);
      edit_field_ = -1;
      restore_cursor();
      move_ = Move::Forward;
      ev = Event{cur_ + 1, k};
      return Step::Report;
    case Key::Esc: case Key::ShiftTab:
      // The required check is not made when going back. edit_ still holds its text after the
      // store, so leave_back() can draw the field from it.
      store_edit(f, false);
      return leave_back(f);
    default:
      return std::nullopt;
  }
}

// Returns true when ev is to be reported and false when the cursor only moves. start() must come
// before visited is set, since the choice handler tests that flag to recognise a first visit.
bool Window::wait(Field& f, Event& ev) {
  auto& s = Screen::get();
  const Handler& h = handler(f.kind);
  h.start(*this, f);
  f.visited = true;
  wait_cursor_ = s.cursor();
  for (;;) {
    h.show_current(*this, f);
    mark_area(f);
    const KeyPress k = s.read_key();
    last_key_ = k;
    h.take_off(*this, f);
    // The field is drawn normally, but its edit is neither stored nor closed. The next accept()
    // goes on with it, and a caller that wants the value first calls update() or commit().
    if (is_declared(k.key) || k.key == Key::CtrlEsc || k.key == Key::CtrlEnter) {
      normal(f);
      ev = Event{cur_ + 1, k, false};
      return true;
    }
    switch (h.key(*this, f, k, ev)) {
      case Step::Stay: continue;
      case Step::Report: return true;
      case Step::Leave: return false;
    }
  }
}

namespace {
std::function<bool(std::string_view)> g_stop_sink;
}  // namespace

// One sink serves the whole program; an empty function brings the box on the screen back.
void set_stop_sink(std::function<bool(std::string_view message)> sink) { g_stop_sink = std::move(sink); }

// The box shows message, while line is what the sink receives and what is kept as the stop text;
// an empty line means the two are the same. Returns true to go on and false after asking the
// program to quit.
bool stop_box(std::string_view message, std::string_view line) {
  auto& s = Screen::get();
  if (line.empty()) line = message;
  if (g_stop_sink) {
    const bool go_on = g_stop_sink(line);
    if (!go_on) s.request_quit();
    return go_on;
  }
  const std::string prompt = "Press Esc to quit program, Enter to continue";
  const std::string quoted = "'" + std::string(message) + "'";
  constexpr int kInner = 74;
  std::vector<std::string> lines;
  // The quoted message is cut every 74 characters, wherever words end. A message of 98 characters
  // is 100 with its quotes and gives lines of 74 and 26, so the box is 7 rows by 78 columns.
  for (size_t i = 0; i < quoted.size(); i += kInner) lines.push_back(quoted.substr(i, kInner));
  int width = int(prompt.size());
  for (const auto& l : lines) width = std::max(width, int(l.size()));
  const int rows = int(lines.size()) + 5, cols = width + 4;
  const uint8_t colour = platform::attr(15, 4);
  // Centred with an explicit position, so the last area plays no part. The destructor uncovers the
  // screen on either way out.
  Window w(rows, cols, colour, (platform::kRows - rows) / 2 + 1, (platform::kCols - cols) / 2 + 1);
  w.frame(Window::Lines::Double, colour);
  for (size_t i = 0; i < lines.size(); ++i) w.text(int(i) + 2, 3, lines[i], colour);
  w.text(rows - 1, 3 + (width - int(prompt.size())) / 2, prompt, platform::attr(14, 4));
  // Kept so that going on gives the interrupted field its cursor back; on the way to quitting it
  // stays hidden.
  const auto cursor = s.cursor();
  s.hide_cursor();
  // No key typed before the box showed answers it.
  s.discard_input();
  for (;;) {
    const KeyPress k = s.read_key();
    if (k.key == Key::Esc || k.key == Key::CtrlEsc || k.key == Key::CtrlQ) {
      s.set_stop_text(std::string(line));
      s.request_quit();
      return false;
    }
    if (k.key == Key::Enter || k.key == Key::CtrlEnter) {
      if (cursor.visible) s.show_cursor(cursor.row, cursor.col);
      return true;
    }
    s.beep();
  }
}

void status_line(std::string_view text, uint8_t colour) {
  Screen::get().put(platform::kRows, 1, centred(text, platform::kCols), colour);
}

// Windows still open keep the cells they saved, so one that closes after this writes the old
// contents back over the blank screen.
void blank_screen(uint8_t colour) {
  Screen::get().fill(1, 1, platform::kRows, platform::kCols, ' ', colour);
}

}  // namespace scr
