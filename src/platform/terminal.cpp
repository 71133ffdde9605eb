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
bool g_console = false;

std::atomic<bool> g_active{false};
Terminal* g_terminal = nullptr;
Grid g_shown;            // what the terminal shows now
bool g_full_redraw = true;
KeyDecoder g_decoder;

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

void leave_terminal() {
  if (!g_active.exchange(false)) return;
  write_all(kPop);
  if (g_console) write_all(kConsoleBellDefault);
  endwin();
}

void crash_handler(int sig) {
  leave_terminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

void tstp_handler(int) {
  const bool was = g_active.load();
  leave_terminal();
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  // Resumed.
  signal(SIGTSTP, tstp_handler);
  if (was) {
    reset_prog_mode();
    refresh();
    write_all(kPush);
    g_active = true;
    g_full_redraw = true;
  }
}

void install_handlers() {
  install_termination_handlers();
  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = crash_handler;
  sa.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &sa, nullptr);
  sa.sa_handler = tstp_handler;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &sa, nullptr);
}

void define_terminfo_keys() {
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
    if (s && s != reinterpret_cast<char*>(-1)) g_decoder.define(s, key(c.k));
  }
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

Terminal::Terminal() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;
  std::setlocale(LC_ALL, "");
  // The frames and blocks need a UTF-8 terminal character set; without a UTF-8 locale in the
  // environment, the built-in one is taken.
  const char* codeset = nl_langinfo(CODESET);
  if (!codeset || std::strcmp(codeset, "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
  if (!initscr()) return;
  g_active = true;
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
  install_handlers();
  write_all(kPush);
  const char* term = std::getenv("TERM");
  g_console = term && std::strncmp(term, "linux", 5) == 0;
  if (g_console) write_all(kConsoleBell);
  g_full_redraw = true;
  ok_ = true;
  Screen::get().attach(this);
}

Terminal::~Terminal() {
  if (Screen::get().backend() == this) Screen::get().attach(nullptr);
  leave_terminal();
  g_terminal = nullptr;
}

void Terminal::present(const Grid& grid, const Cursor& cursor) {
  if (!g_active) return;
  if (!big_enough()) {
    show_too_small();
    g_full_redraw = true;
    return;
  }
  if (g_full_redraw) {
    clearok(curscr, TRUE);
  }
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      const Cell& cell = grid.at(r, c);
      if (!g_full_redraw && g_shown.at(r, c) == cell) continue;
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
      g_shown.at(r, c) = cell;
    }
  }
  g_full_redraw = false;
  if (cursor.visible) {
    curs_set(1);
    move(cursor.row - 1, cursor.col - 1);
  } else {
    curs_set(0);
  }
  refresh();
}

void Terminal::beep() {
  if (g_active) ::beep();
}

KeyPress Terminal::read_key() {
  for (;;) {
    // Back from a suspension (or a resize seen elsewhere): the whole grid again.
    if (g_full_redraw && g_active) present(Screen::get().grid(), Screen::get().cursor());
    if (termination_signal()) {
      Screen::get().request_quit();
      return key(Key::CtrlEsc);
    }
    if (auto k = g_decoder.next(now_ms())) {
      // Nothing is done blind: while the terminal is too small to show the screen, and for a
      // character the code page lacks, a key only beeps.
      if (k->key == Key::Unmapped || !big_enough()) {
        beep();
        continue;
      }
      return *k;
    }
    const int64_t deadline = g_decoder.deadline();
    timeout(deadline < 0 ? 250 : int(std::max<int64_t>(1, deadline - now_ms())));
    const int ch = getch();
    if (ch == ERR) continue;
    if (ch == KEY_RESIZE) {
      g_full_redraw = true;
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
      else if (more == KEY_RESIZE) g_full_redraw = true;
    }
    g_decoder.feed(bytes, now_ms());
  }
}

std::optional<KeyPress> Terminal::poll_key() {
  if (!g_active) return std::nullopt;
  std::string bytes;
  timeout(0);
  for (int ch; (ch = getch()) != ERR;) {
    if (ch >= 0 && ch <= 255) bytes += char(ch);
    else if (ch == KEY_RESIZE) g_full_redraw = true;
  }
  if (!bytes.empty()) g_decoder.feed(bytes, now_ms());
  auto k = g_decoder.next(now_ms());
  if (k && k->key == Key::Unmapped) return std::nullopt;
  return k;
}

void Terminal::leave_for_child() {
  if (!g_active) return;
  move(kRows - 1, 0);
  curs_set(1);
  refresh();
  write_all(kPop);
  def_prog_mode();
  endwin();
}

void Terminal::back_from_child() {
  if (!g_active) return;
  reset_prog_mode();
  g_full_redraw = true;
  present(Screen::get().grid(), Screen::get().cursor());
  write_all(kPush);
}

}  // namespace platform
