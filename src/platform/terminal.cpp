#include "platform/terminal.hpp"

#include <curses.h>
#include <term.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <langinfo.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cp437.hpp"
#include "platform/waits.hpp"

namespace platform {
namespace {

// Keyboard protocols: kitty's (disambiguated keys: Ctrl+Enter, Ctrl+Esc) and xterm's
// modifyOtherKeys level 2 (Ctrl+Enter and Ctrl+Esc; tmux passes them on only at this level).
// Pushed on the alternate screen, popped before leaving it.
constexpr const char kPush[] = "\x1b[>1u\x1b[>4;2m";
constexpr const char kPop[] = "\x1b[<u\x1b[>4;0m";

// The system's beep is a tone of 150 Hz lasting 16 hundredths of a second. The Linux console
// can be told the pitch and length of its bell; other terminals ring their own bell.
constexpr const char kConsoleBell[] = "\x1b[10;150]\x1b[11;160]";
constexpr const char kConsoleBellDefault[] = "\x1b[10]\x1b[11]";
// The terminal the signal handlers give back; set while one is taken.
std::atomic<Terminal*> g_terminal{nullptr};

void write_all(const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= size_t(w);
  }
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// PC colour number to curses colour number.
int curses_colour(int pc) {
  static const int base[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                              COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
  const int c = base[pc & 7];
  return (pc & 8) && COLORS >= 16 ? c + 8 : c;
}

void install_handlers(void (*crash)(int), void (*tstp)(int)) {
  install_termination_handlers();
  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = crash;
  sa.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &sa, nullptr);
  sa.sa_handler = tstp;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &sa, nullptr);
}

// The terminal's sequence for entering its alternate screen (empty when it has none).
std::string alternate_screen() {
  static std::string seq;
  seq.clear();
  const char* smcup = tigetstr("smcup");
  if (!smcup || smcup == reinterpret_cast<char*>(-1)) return seq;
  tputs(smcup, 1, [](int c) { seq += char(c); return c; });
  return seq;
}

bool big_enough() { return LINES >= kRows && COLS >= kCols; }

void show_too_small() {
  erase();
  attrset(A_NORMAL);
  mvaddstr(0, 0, "TALVEN needs a terminal of at least 80 columns by 25 rows.");
  mvaddstr(1, 0, ("This one has " + std::to_string(COLS) + " by " + std::to_string(LINES) +
                  ". Please enlarge it.").c_str());
  refresh();
}

}  // namespace

void Terminal::leave() {
  if (!active_.exchange(false)) return;
  write_all(kPop);
  if (console_) write_all(kConsoleBellDefault);
  endwin();
}

void Terminal::resume() {
  reset_prog_mode();
  refresh();
  write_all(kPush);
  active_ = true;
  full_redraw_ = true;
}

void Terminal::crash_handler(int sig) {
  if (Terminal* t = g_terminal.load()) t->leave();
  signal(sig, SIG_DFL);
  raise(sig);
}

void Terminal::tstp_handler(int) {
  Terminal* t = g_terminal.load();
  const bool was = t && t->active_.load();
  if (t) t->leave();
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  // Resumed.
  signal(SIGTSTP, tstp_handler);
  if (was) t->resume();
}

void Terminal::define_terminfo_keys() {
  struct {
    const char* cap;
    Key k;
  } caps[] = {{"kf1", Key::F1},        {"kf2", Key::F2},      {"kf3", Key::F3},
              {"kf9", Key::CtrlEsc},   {"kf10", Key::CtrlEnter},
              {"khome", Key::Home},    {"kend", Key::End},    {"kich1", Key::Ins},
              {"kdch1", Key::Del},     {"kpp", Key::PgUp},    {"knp", Key::PgDn},
              {"kcbt", Key::ShiftTab}, {"kcuu1", Key::Up},    {"kcud1", Key::Down},
              {"kcub1", Key::Left},    {"kcuf1", Key::Right}, {"kPRV5", Key::CtrlPgUp},
              {"kNXT5", Key::CtrlPgDn}, {"kent", Key::Enter}};
  for (const auto& c : caps) {
    char* s = tigetstr(c.cap);
    if (s && s != reinterpret_cast<char*>(-1)) decoder_.define(s, key(c.k));
  }
}

Terminal::Terminal() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;
  std::setlocale(LC_ALL, "");
  // The frames and blocks need a UTF-8 terminal character set; without a UTF-8 locale in the
  // environment, the built-in one is taken.
  const char* codeset = nl_langinfo(CODESET);
  if (!codeset || std::strcmp(codeset, "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
  if (!initscr()) return;
  active_ = true;
  g_terminal = this;
  raw();
  noecho();
  nonl();
  keypad(stdscr, FALSE);  // keys are decoded by KeyDecoder
  intrflush(stdscr, FALSE);
  meta(stdscr, TRUE);
  if (has_colors()) {
    start_color();
  }
  curs_set(0);
  define_terminfo_keys();
  install_handlers(crash_handler, tstp_handler);
  write_all(kPush);
  const char* term = std::getenv("TERM");
  console_ = term && std::strncmp(term, "linux", 5) == 0;
  if (console_) write_all(kConsoleBell);
  full_redraw_ = true;
  ok_ = true;
  Screen::get().attach(this);
}

Terminal::~Terminal() {
  if (Screen::get().backend() == this) Screen::get().attach(nullptr);
  leave();
  g_terminal = nullptr;
}

void Terminal::present(const Grid& grid, const Cursor& cursor) {
  if (!active_) return;
  if (!big_enough()) {
    show_too_small();
    full_redraw_ = true;
    return;
  }
  if (full_redraw_) {
    clearok(curscr, TRUE);
  }
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      const Cell& cell = grid.at(r, c);
      if (!full_redraw_ && shown_.at(r, c) == cell) continue;
      wchar_t wc[2] = {wchar_t(cp437_to_unicode(cell.ch)), 0};
      attr_t a = A_NORMAL;
      short pair = 0;
      if (has_colors()) {
        int fg = fg_of(cell.attr), bg = bg_of(cell.attr);
        if ((fg & 8) && COLORS < 16) a |= A_BOLD;
        int p = alloc_pair(curses_colour(fg), curses_colour(bg));
        pair = short(p < 0 ? 0 : p);
      } else if (bg_of(cell.attr) != 0) {
        a |= A_REVERSE;
      }
      if (cell.attr & 0x80) a |= A_BLINK;
      cchar_t cc;
      setcchar(&cc, wc, a, pair, nullptr);
      mvadd_wch(r - 1, c - 1, &cc);
      shown_.at(r, c) = cell;
    }
  }
  full_redraw_ = false;
  if (cursor.visible) {
    curs_set(1);
    move(cursor.row - 1, cursor.col - 1);
  } else {
    curs_set(0);
  }
  refresh();
}

void Terminal::beep() {
  if (active_) ::beep();
}

KeyPress Terminal::read_key() {
  for (;;) {
    // Back from a suspension (or a resize seen elsewhere): the whole grid again.
    if (full_redraw_ && active_) present(Screen::get().grid(), Screen::get().cursor());
    if (termination_signal()) {
      Screen::get().request_quit();
      return key(Key::CtrlEsc);
    }
    if (auto k = decoder_.next(now_ms())) {
      // Nothing is done blind: while the terminal is too small to show the screen, and for a
      // character the code page lacks, a key only beeps.
      if (k->key == Key::Unmapped || !big_enough()) {
        beep();
        continue;
      }
      return *k;
    }
    const int64_t deadline = decoder_.deadline();
    timeout(deadline < 0 ? 250 : int(std::max<int64_t>(1, deadline - now_ms())));
    const int ch = getch();
    if (ch == ERR) continue;
    if (ch == KEY_RESIZE) {
      full_redraw_ = true;
      if (!big_enough()) {
        show_too_small();
        continue;
      }
      erase();
      present(Screen::get().grid(), Screen::get().cursor());
      continue;
    }
    if (ch < 0 || ch > 255) continue;
    std::string bytes(1, char(ch));
    // Whatever else is already waiting belongs to the same burst.
    timeout(0);
    for (int more; (more = getch()) != ERR;) {
      if (more >= 0 && more <= 255) bytes += char(more);
      else if (more == KEY_RESIZE) full_redraw_ = true;
    }
    decoder_.feed(bytes, now_ms());
  }
}

// The child draws on the screen the user is looking at: the program's own, presented first
// with the cursor at row 25, column 1. Curses' program mode is left (the terminal's modes as
// the shell had them, the keyboard protocols popped) but not the alternate screen.
void Terminal::leave_for_child() {
  if (!active_) return;
  present(Screen::get().grid(), Cursor{true, kRows, 1});
  write_all(kPop);
  def_prog_mode();
  reset_shell_mode();
}

// A child that switched screens itself (a pager) has left the alternate screen on its way
// out: the program enters it again at once, before anything else is drawn, so the shell's
// old screen never shows; then the keyboard protocols and the whole grid.
void Terminal::back_from_child() {
  if (!active_) return;
  reset_prog_mode();
  write_all((alternate_screen() + kPush).c_str());
  full_redraw_ = true;
  present(Screen::get().grid(), Screen::get().cursor());
}

}  // namespace platform
