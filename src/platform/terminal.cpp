#include "platform/terminal.hpp"

#include <curses.h>
#include <term.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/cp437.hpp"
#include "platform/system.hpp"
#include "platform/waits.hpp"

namespace platform {
namespace {

// Keyboard protocols: kitty's (disambiguated keys: Ctrl+Enter, Ctrl+Esc) and xterm's
// modifyOtherKeys level 2 (Ctrl+Enter and Ctrl+Esc; tmux passes them on only at this level).
// Each is requested only from a terminal that answers for it; pushed on the alternate
// screen, popped before leaving it.
constexpr const char kKittyPush[] = "\x1b[>1u";
constexpr const char kKittyPop[] = "\x1b[<u";
constexpr const char kModifyPush[] = "\x1b[>4;2m";
constexpr const char kModifyPop[] = "\x1b[>4;0m";
// The questions: kitty's flags, the terminal's name and version (XTVERSION), and primary
// device attributes, which every terminal of the VT family answers, after the others.
constexpr const char kAsk[] = "\x1b[?u\x1b[>q\x1b[c";
constexpr int kAnswerWaitMs = 1000;

// The system's beep is a tone of 150 Hz lasting 16 hundredths of a second. The Linux console
// can be told the pitch and length of its bell; other terminals ring their own bell.
constexpr const char kConsoleBell[] = "\x1b[10;150]\x1b[11;160]";
constexpr const char kConsoleBellDefault[] = "\x1b[10]\x1b[11]";
// The terminal the signal handlers give back; set while one is taken.
std::atomic<Terminal*> g_terminal{nullptr};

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
  write_all(STDOUT_FILENO, pop_);
  if (console_) write_all(STDOUT_FILENO, kConsoleBellDefault);
  endwin();
}

void Terminal::resume() {
  reset_prog_mode();
  refresh();
  write_all(STDOUT_FILENO, push_);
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

namespace {

// The terminal's answers in `in`, from i: the length of a reply to one of the questions (0
// when none starts there), with what it says.
size_t answer_at(std::string_view in, size_t i, char* final, std::string* version) {
  if (in.compare(i, 3, "\x1b[?") == 0) {
    size_t j = i + 3;
    while (j < in.size() && ((in[j] >= '0' && in[j] <= '9') || in[j] == ';')) ++j;
    if (j < in.size() && (in[j] == 'u' || in[j] == 'c')) {
      *final = in[j];
      return j + 1 - i;
    }
  }
  if (in.compare(i, 4, "\x1bP>|") == 0) {
    const size_t end = in.find("\x1b\\", i);
    if (end != std::string_view::npos) {
      *final = '|';
      *version = std::string(in.substr(i + 4, end - i - 4));
      return end + 2 - i;
    }
  }
  return 0;
}

}  // namespace

bool keyboard_answers_complete(std::string_view in) {
  char final = 0;
  std::string version;
  for (size_t i = 0; i < in.size(); ++i)
    if (answer_at(in, i, &final, &version) && final == 'c') return true;
  return false;
}

KeyboardProtocols keyboard_protocols(std::string_view in) {
  KeyboardProtocols out;
  bool kitty = false;
  std::string version;
  for (size_t i = 0; i < in.size();) {
    char final = 0;
    if (const size_t n = answer_at(in, i, &final, &version)) {
      if (final == 'u') kitty = true;
      i += n;
      continue;
    }
    out.typed += in[i++];
  }
  // modifyOtherKeys from the terminals known to understand it: xterm, and tmux, which passes
  // Ctrl+Enter and Ctrl+Esc on to a program that asked for it.
  const bool modify = version.starts_with("XTerm(") || version.starts_with("tmux ");
  out.push = std::string(kitty ? kKittyPush : "") + (modify ? kModifyPush : "");
  out.pop = std::string(kitty ? kKittyPop : "") + (modify ? kModifyPop : "");
  return out;
}

bool Terminal::usable_terminal(const char* name) {
  const std::string shown = name && *name ? name : "";
  if (shown.empty()) {
    problem_ = "TERM is not set; set it to the terminal's type";
    return false;
  }
  int err = 0;
  if (setupterm(name, STDOUT_FILENO, &err) != OK) {
    problem_ = "unknown terminal type \"" + shown + "\"; set TERM to the terminal's type";
    return false;
  }
  const char* cup = tigetstr("cup");
  const bool addressable = cup && cup != reinterpret_cast<char*>(-1) && tigetflag("hc") <= 0;
  del_curterm(cur_term);
  if (!addressable) {
    problem_ = "terminal type \"" + shown + "\" cannot place the cursor; TALVEN needs a screen";
    return false;
  }
  return true;
}

void Terminal::choose_keyboard_protocols() {
  write_all(STDOUT_FILENO, kAsk);
  std::string in;
  bool answered = false;
  const int64_t until = now_ms() + kAnswerWaitMs;
  while (!answered) {
    const int64_t left = until - now_ms();
    if (left <= 0) break;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, size_t(n));
    answered = keyboard_answers_complete(in);
  }
  const KeyboardProtocols chosen = keyboard_protocols(in);
  push_ = chosen.push;
  pop_ = chosen.pop;
  if (!chosen.typed.empty()) decoder_.feed(chosen.typed, now_ms());
}

namespace {

// The line-drawing character of curses that stands in for a frame or block character.
const cchar_t* line_drawing(char32_t u) {
  switch (u) {
    case U'─': case U'═': return WACS_HLINE;
    case U'│': case U'║': return WACS_VLINE;
    case U'┌': case U'╔': case U'╒': case U'╓': return WACS_ULCORNER;
    case U'┐': case U'╗': case U'╕': case U'╖': return WACS_URCORNER;
    case U'└': case U'╚': case U'╘': case U'╙': return WACS_LLCORNER;
    case U'┘': case U'╝': case U'╛': case U'╜': return WACS_LRCORNER;
    case U'├': case U'╠': case U'╞': case U'╟': return WACS_LTEE;
    case U'┤': case U'╣': case U'╡': case U'╢': return WACS_RTEE;
    case U'┬': case U'╦': case U'╤': case U'╥': return WACS_TTEE;
    case U'┴': case U'╩': case U'╧': case U'╨': return WACS_BTEE;
    case U'┼': case U'╬': case U'╪': case U'╫': return WACS_PLUS;
    case U'█': case U'▌': case U'▐': return WACS_BLOCK;
    case U'▀': return WACS_S1;
    case U'▄': return WACS_S9;
    case U'░': case U'▒': case U'▓': return WACS_CKBOARD;
    case U'■': case U'∙': case U'·': return WACS_BULLET;
    case U'°': return WACS_DEGREE;
    case U'±': return WACS_PLMINUS;
    case U'≤': return WACS_LEQUAL;
    case U'≥': return WACS_GEQUAL;
    case U'π': return WACS_PI;
    case U'£': return WACS_STERLING;
    case U'↑': return WACS_UARROW;
    case U'↓': return WACS_DARROW;
    case U'←': return WACS_LARROW;
    case U'→': return WACS_RARROW;
    default: return nullptr;
  }
}

}  // namespace

// Each character as the locale can show it; frame and block characters it cannot show are
// drawn with the terminal's own line-drawing set, anything else it cannot show as '?'.
void Terminal::choose_glyphs() {
  for (int b = 0; b < 256; ++b) {
    const char32_t u = cp437_to_unicode(uint8_t(b));
    char out[MB_LEN_MAX];
    std::mbstate_t state{};
    Glyph g;
    if (std::wcrtomb(out, wchar_t(u), &state) != size_t(-1)) {
      g.wc = wchar_t(u);
    } else if (const cchar_t* acs = line_drawing(u)) {
      wchar_t wch[CCHARW_MAX + 1] = {};
      attr_t a = 0;
      short pair = 0;
      if (getcchar(acs, wch, &a, &pair, nullptr) == OK && wch[0]) {
        g.wc = wch[0];
        g.extra = a & A_ALTCHARSET;
      }
    }
    glyphs_[size_t(b)] = g;
  }
}

Terminal::Terminal() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    problem_ = "needs a terminal (standard input and output must be a terminal)";
    return;
  }
  std::setlocale(LC_ALL, "");
  const char* term = std::getenv("TERM");
  if (!usable_terminal(term)) return;
  screen_ = newterm(term, stdout, stdin);
  if (!screen_) {
    problem_ = std::string("terminal type \"") + term + "\" cannot be used";
    return;
  }
  set_term(screen_);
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
  choose_glyphs();
  define_terminfo_keys();
  install_handlers(crash_handler, tstp_handler);
  choose_keyboard_protocols();
  write_all(STDOUT_FILENO, push_);
  console_ = std::strncmp(term, "linux", 5) == 0;
  if (console_) write_all(STDOUT_FILENO, kConsoleBell);
  full_redraw_ = true;
  ok_ = true;
  Screen::get().attach(this);
}

Terminal::~Terminal() {
  if (Screen::get().backend() == this) Screen::get().attach(nullptr);
  leave();
  g_terminal = nullptr;
  if (screen_) delscreen(screen_);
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
      const Glyph& glyph = glyphs_[cell.ch];
      wchar_t wc[2] = {glyph.wc, 0};
      attr_t a = attr_t(glyph.extra);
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
      if (auto u = usable(k)) return *u;
      continue;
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
    // Whatever else is already waiting belongs to the same burst.
    decoder_.feed(std::string(1, char(ch)) + pending_input(), now_ms());
  }
}

std::string Terminal::pending_input() {
  std::string bytes;
  timeout(0);
  for (int ch; (ch = getch()) != ERR;) {
    if (ch >= 0 && ch <= 255) bytes += char(ch);
    else if (ch == KEY_RESIZE) full_redraw_ = true;
  }
  return bytes;
}

std::optional<KeyPress> Terminal::usable(std::optional<KeyPress> k) {
  if (k && (k->key == Key::Unmapped || !big_enough())) {
    beep();
    return std::nullopt;
  }
  return k;
}

// What the terminal has sent and no one read yet goes, with the bytes of a key not yet whole.
void Terminal::discard_input() {
  if (!active_) return;
  (void)pending_input();
  decoder_.clear();
}

std::optional<KeyPress> Terminal::poll_key() {
  if (!active_) return std::nullopt;
  const std::string bytes = pending_input();
  if (!bytes.empty()) decoder_.feed(bytes, now_ms());
  // A resize seen meanwhile: the whole grid again (or the notice of a terminal too small).
  if (full_redraw_) present(Screen::get().grid(), Screen::get().cursor());
  return usable(decoder_.next(now_ms()));
}

// The child draws on the screen the user is looking at: the program's own, presented first
// with the cursor at row 25, column 1. Curses' program mode is left (the terminal's modes as
// the shell had them, the keyboard protocols popped) but not the alternate screen.
void Terminal::leave_for_child() {
  if (!active_) return;
  present(Screen::get().grid(), Cursor{true, kRows, 1});
  write_all(STDOUT_FILENO, pop_);
  def_prog_mode();
  reset_shell_mode();
}

// A child that switched screens itself (a pager) has left the alternate screen on its way
// out: the program enters it again at once, before anything else is drawn, so the shell's
// old screen never shows; then the keyboard protocols and the whole grid.
void Terminal::back_from_child() {
  if (!active_) return;
  reset_prog_mode();
  write_all(STDOUT_FILENO, alternate_screen() + push_);
  full_redraw_ = true;
  present(Screen::get().grid(), Screen::get().cursor());
}

}  // namespace platform
