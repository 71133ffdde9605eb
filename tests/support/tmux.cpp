/*
 * Every action on a pane becomes a tmux command line, run through a shell by popen, and its
 * printed output is the only answer that comes back. The constructor starts a server under a
 * socket name that the pane keeps, and the other methods reach that server through tmux() with the
 * same name. Keys and text go in with short pauses after them. The screen comes back either as
 * plain text, which the waiting methods poll, or with escape sequences, which capture() turns into
 * a grid of characters and PC colours.
 */
#include "support/tmux.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <thread>

namespace testing_support {
namespace {

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Only standard output is collected and the exit status is dropped, so callers that want to see
// errors add 2>&1. A failed popen gives the same empty string as a silent command.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// curses colour number (0..15) to PC colour number.
int pc_colour(int curses) {
  // Curses has red in bit 0 and blue in bit 2, the PC the other way round, so the table swaps
  // these bits: 3 (red and green) becomes 6. Bit 3, the bright one, is kept: 12 becomes 9.
  static const int map[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return map[curses & 7] | (curses & 8);
}

// A character of the VT100 line-drawing set as the terminal shows it.
std::string line_drawing(char c) {
  switch (c) {
    case 'q': return "─";
    case 'x': return "│";
    case 'l': return "┌";
    case 'k': return "┐";
    case 'm': return "└";
    case 'j': return "┘";
    case 't': return "├";
    case 'u': return "┤";
    case 'w': return "┬";
    case 'v': return "┴";
    case 'n': return "┼";
    case '0': return "█";
    case 'o': return "⎺";
    case 's': return "⎽";
    case 'a': return "▒";
    case '~': return "·";
    case 'f': return "°";
    case 'g': return "±";
    default: return std::string(1, c);
  }
}

}  // namespace

TmuxPane::TmuxPane(const std::string& command, const std::string& dir) {
  // A server of its own for every pane: a pane made where the last one stood must not meet that
  // one's server while it is still going away.
  static std::atomic<unsigned> panes{0};
  socket_ = "talven-test-" + std::to_string(getpid()) + "-" + std::to_string(panes.fetch_add(1));
  if (system("command -v tmux >/dev/null 2>&1") != 0) return;
  // The options are set before the program starts (it waits a moment): extended keys for
  // Ctrl+Enter and Ctrl+Esc, a short escape time, and the pane kept after the program ended.
  const std::string inner = "sleep 0.3; cd " + shell_quote(dir) + " && TERM=tmux-256color LANG=C.UTF-8 exec " + command;
  // The inner command is quoted once more because two shells read it: popen's, then the one in the
  // pane. The escaped semicolons reach tmux as its own separators, so one call makes the session
  // and sets the options.
  const std::string out = run("tmux -u -L " + socket_ + " -f /dev/null new-session -d -x 80 -y 25 -s t " +
                              shell_quote(inner) + " \\; set -s extended-keys on \\; set -s escape-time 10"
                              " \\; set -g remain-on-exit on 2>&1");
  // Errors are merged into the output, so silence means that tmux took every command; it says
  // nothing about the program itself.
  ok_ = out.empty();
}

TmuxPane::~TmuxPane() { run("tmux -L " + socket_ + " kill-server >/dev/null 2>&1"); }

std::string TmuxPane::tmux(const std::string& args) const {
  return run("tmux -L " + socket_ + " " + args + " 2>&1");
}

void TmuxPane::keys(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    tmux("send-keys -t t " + n);
    // After a lone Escape the program decides by time; give every key a moment of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(n == "Escape" ? 150 : 60));
  }
}

void TmuxPane::text(const std::string& literal) {
  // With -l tmux types the characters as they are; without it a text such as "Enter" would be sent
  // as the key.
  tmux("send-keys -t t -l " + shell_quote(literal));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

void TmuxPane::burst(const std::vector<std::string>& names) {
  std::string all;
  for (const auto& n : names) all += " " + n;
  tmux("send-keys -t t" + all);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

std::vector<std::vector<PaneCell>> TmuxPane::capture() const {
  // -e keeps the colour sequences and -N the trailing spaces, whose background colour the tests
  // compare.
  const std::string raw = tmux("capture-pane -p -e -N -t t");
  std::vector<std::vector<PaneCell>> rows;
  std::vector<PaneCell> row;
  // Colours, bold and the character set live outside the loop, so they carry over from one row to
  // the next until a sequence changes them.
  int fg = 7, bg = 0;
  bool bold = false;
  bool line_set = false;  // shifted to the line-drawing set (SO ... SI)
  for (size_t i = 0; i < raw.size();) {
    const unsigned char c = raw[i];
    if (c == 0x0e || c == 0x0f) {
      line_set = c == 0x0e;
      ++i;
      continue;
    }
    if (c == '\n') {
      rows.push_back(row);
      row.clear();
      ++i;
      continue;
    }
    if (c == 0x1b && i + 1 < raw.size() && raw[i + 1] == '[') {
      size_t j = i + 2;
      std::string params;
      while (j < raw.size() && !(raw[j] >= 0x40 && raw[j] <= 0x7e)) params += raw[j++];
      if (j < raw.size() && raw[j] == 'm') {
        std::vector<int> ps;
        std::stringstream ss(params);
        for (std::string p; std::getline(ss, p, ';');) ps.push_back(p.empty() ? 0 : std::stoi(p));
        // A bare ESC[m has no parameters and means a reset, like ESC[0m.
        if (ps.empty()) ps.push_back(0);
        for (size_t k = 0; k < ps.size(); ++k) {
          const int p = ps[k];
          if (p == 0) { fg = 7; bg = 0; bold = false; }
          else if (p == 1) bold = true;
          else if (p == 22) bold = false;
          else if (p >= 30 && p <= 37) fg = pc_colour(p - 30);
          else if (p == 39) fg = 7;
          else if (p >= 40 && p <= 47) bg = pc_colour(p - 40);
          else if (p == 49) bg = 0;
          else if (p >= 90 && p <= 97) fg = pc_colour(p - 90 + 8);
          else if (p >= 100 && p <= 107) bg = pc_colour(p - 100 + 8);
          else if ((p == 38 || p == 48) && k + 2 < ps.size() && ps[k + 1] == 5) {
            const int v = ps[k + 2];
            const int pc = v < 16 ? pc_colour(v) : 7;
            (p == 38 ? fg : bg) = pc;
            // Steps over the 5 and the colour number; otherwise the 1 in 38;5;1 would be read
            // again as bold.
            k += 2;
          }
        }
      }
      i = j + 1;
      continue;
    }
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    const std::string ch = line_set && len == 1 ? line_drawing(char(c)) : raw.substr(i, len);
    // Bold shows as the bright colour: 7 becomes 15, while a colour from 8 up stays as it is.
    PaneCell cell{ch, fg | (bold && fg < 8 ? 8 : 0), bg};
    row.push_back(cell);
    i += len;
  }
  if (!row.empty()) rows.push_back(row);
  for (auto& r : rows) r.resize(80, PaneCell{" ", 7, 0});
  // The grid is 25 rows of 80 cells whatever size the pane has, so callers can index it without
  // checking.
  rows.resize(25, std::vector<PaneCell>(80, PaneCell{" ", 7, 0}));
  return rows;
}

std::string TmuxPane::row(int r) const {
  const auto rows = capture();
  std::string out;
  for (const auto& c : rows[size_t(r - 1)]) out += c.ch;
  return out;
}

std::string TmuxPane::dump() const { return tmux("capture-pane -p -t t"); }
std::string TmuxPane::scrollback() const { return tmux("capture-pane -p -J -S - -t t"); }

// The text must stand within one row, since the dump has a line break between rows.
bool TmuxPane::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (dump().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// This is also true when the text has not appeared yet, so wait for it to show before waiting for
// it to go.
bool TmuxPane::wait_gone(const std::string& text, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (dump().find(text) == std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TmuxPane::CursorAt TmuxPane::cursor() const {
  const std::string out = tmux("display-message -p -t t '#{cursor_y} #{cursor_x} #{cursor_flag}'");
  CursorAt at;
  std::istringstream in(out);
  int flag = 0;
  // tmux counts from 0, so "24 0 1" becomes row 25, column 1, shown. Output that is no number
  // leaves row and column 0, which no real cursor has.
  if (in >> at.row >> at.col >> flag) {
    ++at.row;
    ++at.col;
    at.shown = flag != 0;
  }
  return at;
}

// The pane's shell replaces itself with the command by exec, so this is the command's own process;
// for a command run under sh -c, the program is its child. The result is 0 when tmux gives no
// number.
long TmuxPane::pane_pid() const {
  return std::atol(tmux("display-message -p -t t '#{pane_pid}'").c_str());
}

void TmuxPane::resize(int cols, int rows) {
  tmux("resize-window -t t -x " + std::to_string(cols) + " -y " + std::to_string(rows));
}

bool TmuxPane::ended() const {
  // The pane can still be asked after its program ended because remain-on-exit keeps it.
  return tmux("display-message -p -t t '#{pane_dead}'").find('1') != std::string::npos;
}

void TmuxPane::respawn() { tmux("respawn-pane -k -t t"); }

}  // namespace testing_support
