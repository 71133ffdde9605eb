#include "platform/screen.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/cp437.hpp"
#include "platform/text.hpp"
#include "platform/waits.hpp"

namespace platform {

std::string Grid::row_text(int row) const {
  std::string raw;
  for (int c = 1; c <= kCols; ++c) raw += char(at(row, c).ch);
  return cp437_to_utf8(raw);
}

std::string Grid::dump() const {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (int r = 1; r <= kRows; ++r) {
    char num[8];
    snprintf(num, sizeof num, "%2d|", r);
    out += num;
    out += row_text(r);
    out += "|  ";
    for (int c = 1; c <= kCols; ++c) {
      out += hex[at(r, c).attr >> 4];
      out += hex[at(r, c).attr & 15];
    }
    out += '\n';
  }
  return out;
}

Screen& Screen::get() {
  static Screen screen;
  return screen;
}

namespace {

// The thread that attached the backend: the program's one thread of control. Slow steps on
// other threads (a test's second station) leave the screen alone.
std::atomic<std::thread::id> g_screen_thread{};

void present_before_wait() {
  if (std::this_thread::get_id() == g_screen_thread.load()) Screen::get().present();
}

// The status line under a wait notice, put back when the wait ends.
std::vector<Cell> g_under_notice;

// A wait the user should know of: its text centred on the status line in the status line's
// colours (light grey on black), shown at once; nullptr puts the line back. Only for waits of
// the program's own thread.
void show_wait_notice(const char* text) {
  if (std::this_thread::get_id() != g_screen_thread.load()) return;
  Screen& s = Screen::get();
  if (text) {
    if (g_under_notice.empty())
      for (int c = 1; c <= kCols; ++c) g_under_notice.push_back(s.grid().at(kRows, c));
    s.put(kRows, 1, centred(text, kCols), attr(7, 0));
  } else if (!g_under_notice.empty()) {
    for (int c = 1; c <= kCols; ++c) s.restore(kRows, c, g_under_notice[size_t(c - 1)]);
    g_under_notice.clear();
  }
  s.present();
}

}  // namespace

void Screen::attach(Backend* backend) {
  backend_ = backend;
  g_screen_thread = std::this_thread::get_id();
  // Every slow step shows the screen first; a wait for another station says so.
  set_before_wait(backend ? present_before_wait : nullptr);
  set_wait_notice(backend ? show_wait_notice : nullptr);
}

void Screen::put(int row, int col, std::string_view text, uint8_t a) {
  const uint8_t use = override_.value_or(a);
  for (size_t i = 0; i < text.size(); ++i) {
    const int c = col + int(i);
    if (Grid::inside(row, c)) grid_.at(row, c) = Cell{static_cast<uint8_t>(text[i]), use};
  }
}

void Screen::fill(int row, int col, int rows, int cols, uint8_t ch, uint8_t a) {
  const uint8_t use = override_.value_or(a);
  for (int r = row; r < row + rows; ++r)
    for (int c = col; c < col + cols; ++c)
      if (Grid::inside(r, c)) grid_.at(r, c) = Cell{ch, use};
}

void Screen::set_attr(int row, int col, int cols, uint8_t a) {
  const uint8_t use = override_.value_or(a);
  for (int c = col; c < col + cols; ++c)
    if (Grid::inside(row, c)) grid_.at(row, c).attr = use;
}

void Screen::scroll(int row, int col, int rows, int cols, int n) {
  if (n == 0 || rows <= 0 || cols <= 0) return;
  std::vector<Cell> copy;
  for (int r = row; r < row + rows; ++r)
    for (int c = col; c < col + cols; ++c) copy.push_back(Grid::inside(r, c) ? grid_.at(r, c) : Cell{});
  for (int r = 0; r < rows; ++r) {
    const int from = r + n;
    if (from < 0 || from >= rows) continue;
    for (int c = 0; c < cols; ++c)
      if (Grid::inside(row + r, col + c)) grid_.at(row + r, col + c) = copy[from * cols + c];
  }
}

void Screen::beep() {
  ++beeps_;
  if (backend_) backend_->beep();
}

void Screen::present() {
  if (backend_) backend_->present(grid_, cursor_);
}

std::optional<KeyPress> Screen::poll_key() {
  if (quitting_ || !backend_) return std::nullopt;
  return backend_->poll_key();
}

std::optional<KeyPress> Screen::poll_typed_key() {
  if (quitting_ || !backend_) return std::nullopt;
  return backend_->poll_typed_key();
}

void Screen::discard_input() {
  if (!quitting_ && backend_) backend_->discard_input();
}

KeyPress Screen::read_key() {
  if (quitting_ || !backend_) return last_key_ = key(Key::CtrlEsc);
  backend_->present(grid_, cursor_);
  KeyPress k = backend_->read_key();
  if (quitting_) k = key(Key::CtrlEsc);
  return last_key_ = k;
}

void Screen::leave_for_child() {
  if (backend_) backend_->leave_for_child();
}

void Screen::back_from_child() {
  if (backend_) backend_->back_from_child();
}

void Screen::reset() {
  grid_ = Grid{};
  override_.reset();
  cursor_ = Cursor{};
  last_ = Area{};
  beeps_ = 0;
  quitting_ = false;
  stop_text_.clear();
  last_key_ = KeyPress{};
}

}  // namespace platform
