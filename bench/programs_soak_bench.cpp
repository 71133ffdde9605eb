// A soak of real programs: several copies of the program, each in a terminal of its own (tmux,
// 80 x 25), work for minutes in one data directory, driven by random scripts of the keys a user
// presses on the main screen and in the query form, and are killed at random and started again.
// It is meant to run beside stations_soak_bench on the same directory (the programs keep to
// query names beginning with "P", which sort before the stations' names).
//
// Each program adds queries of its own (P<program>N<number>), changes the description of any
// program's query (so programs meet on the same records) and deletes queries of its own. Every
// value written is unique, and every commit is logged with the time the commit key was sent and
// the time its outcome was seen (or the program was killed). Afterwards, in the file:
//   - the description of every query is a value some commit sent (else: a write nobody made; a
//     value whose commit was refused with "CHANGED BY ANOTHER STATION" counts as one too);
//   - no commit seen to succeed was begun after the commit of the value that stands had ended,
//     and no change was seen written over another one made after its form read the record
//     (else: a lost update);
//   - every query seen added or changed is there, unless a delete of it may have come after
//     that (else: a lost add);
//   - the file is whole (integrity check, and the keys check of a fresh share) and has no
//     duplicate name.
// A program is stuck when it does not show what a key should bring within kStuckSeconds while
// it is not waiting for a record another station holds.
//
//   programs_soak_bench SECONDS PROGRAMS DIR [PROGRAM]     (PROGRAM: the talven beside this
//                                                          build by default)
// Exit status 0 when no check failed; the figures on standard output, what went wrong on
// standard error. With SOAK_USERS="USER1 USER2 ..." (run as root) program i runs as user i
// modulo their number, with umask 022. SOAK_TAMPER=1 damages the file before the checks (see tamper()), which shows
// that they see what a faulty commit leaves.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/files.hpp"
#include "platform/text.hpp"
#include "store/keyed_file.hpp"
#include "support/tmux.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::PaneCell;
using testing_support::TmuxPane;

namespace {

constexpr int kStuckSeconds = 20;
constexpr int kHeldWaitSeconds = 130;  // a commit may wait 120 s for a hold of a dead station
constexpr const char* kNameTaken = "CREATES DUPLICATE ENTRY";  // the name field's refusal

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

// One commit of a value: an add, or a change of a description.
struct Attempt {
  enum Outcome { Seen, Refused, Unknown };
  std::string name, value;
  double sent = 0, ended = 0;  // commit key sent; outcome seen or program killed
  Outcome outcome = Unknown;
  // A change: the form's reference copy was read before this time (the form, or the "CHANGED BY
  // ANOTHER STATION" screen that renewed it, was seen then). 0 for an add.
  double read_by = 0;
};

// One delete whose confirmation was sent: from then until its outcome was seen (or its program
// was killed) the query may be deleted.
struct Delete {
  std::string name;
  double sent = 0, ended = 0;
};

struct Figures {
  std::mutex m;
  FILE* log = nullptr;  // every event, for a look afterwards
  std::vector<Attempt> attempts;
  std::vector<Delete> deletes;
  std::set<std::string> abandoned_adds;  // names typed into an add that was left
  long actions = 0, kills = 0, quits = 0, changed_screens = 0, stop_boxes = 0, stuck = 0, unexpected = 0;
  long adds_seen = 0, changes_seen = 0, deletes_seen = 0, held_waits = 0, duplicate_keys = 0, names_taken = 0;
};

// The screen as read from the pane.
struct Snap {
  std::vector<std::vector<PaneCell>> cells;
  std::string all;  // the rows, each ended by a line feed
  std::string text(int row, int col, int width) const {
    std::string out;
    for (int c = col; c < col + width && c <= 80; ++c) out += cells[size_t(row - 1)][size_t(c - 1)].ch;
    return out;
  }
  bool has(const std::string& t) const { return all.find(t) != std::string::npos; }
  bool stop_box() const { return has("Press Esc to quit program, Enter to continue"); }
  bool form() const { return text(11, 8, 11) == "Query Name:"; }
  bool main() const { return has("ZEL DISK AUDIT USING") && !form() && !stop_box(); }
  std::string message() const { return trimmed(text(9, 26, 30)); }
  std::string form_name() const { return trimmed(text(11, 20, 15)); }
  std::string form_desc() const { return trimmed(text(12, 20, 50)); }
  // The list: rows 1 to 6 at screen rows 10 to 15.
  std::string list_name(int r) const { return trimmed(text(9 + r, 8, 15)); }
  std::string list_desc(int r) const { return trimmed(text(9 + r, 24, 50)); }
  int bar() const {
    for (int r = 1; r <= 6; ++r)
      if (cells[size_t(9 + r - 1)][7].bg == 7) return r;
    return 0;
  }
};

// Whether a record of this name is held by some station now (a commit waiting on it is not stuck).
bool held(const fs::path& dir, const std::string& name) {
  sqlite3* db = nullptr;
  bool marked = false;
  if (sqlite3_open_v2((dir / "QUERY.DAT").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* s = nullptr;
    const char* sql =
        "SELECT count(*) FROM TALVEN_MARKS WHERE RECNO = 0 OR RECNO IN "
        "(SELECT RECNO FROM QUERY WHERE rtrim(QUERYFIL) = ?1)";
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) marked = sqlite3_column_int(s, 0) > 0;
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return marked;
}

class Program {
 public:
  Program(int id, const std::string& command, const fs::path& dir, double deadline, Figures& fig)
      : id_(id), dir_(dir), deadline_(deadline), fig_(fig), pane_(command, dir.string()),
        rng_(unsigned(id * 7919 + getpid())) {}
  bool ok() const { return pane_.ok(); }

  void run() {
    while (now_s() < deadline_) {
      if (!to_main()) continue;
      {
        std::lock_guard<std::mutex> l(fig_.m);
        ++fig_.actions;
      }
      const int what = int(rng_() % 100);
      if (what < 40) change();
      else if (what < 65) add();
      else if (what < 80) remove();
      else if (what < 97) browse();
      else quit();
    }
    kill_program();
  }

 private:
  Snap snap() const {
    Snap s{pane_.capture(), {}};
    for (const auto& row : s.cells) {
      for (const auto& c : row) s.all += c.ch;
      s.all += '\n';
    }
    return s;
  }

  // Waits until the screen satisfies `done`; nullopt when the time is up or the program ended.
  std::optional<Snap> wait(const std::function<bool(const Snap&)>& done, double seconds) {
    const double end = now_s() + seconds;
    for (;;) {
      Snap s = snap();
      if (done(s)) return s;
      if (now_s() > end || pane_.ended()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Whether the screen still shows s a moment later: not a capture taken halfway through the
  // drawing of the next screen (the main screen drawn down to the form's rows, say).
  bool settled(const Snap& s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return snap().all == s.all;
  }

  void count(long Figures::*what) {
    std::lock_guard<std::mutex> l(fig_.m);
    ++(fig_.*what);
  }

  void stuck(const std::string& waiting_for) {
    count(&Figures::stuck);
    note("stuck waiting for " + waiting_for);
    std::string waits;
    if (const long pid = pane_.pane_pid(); pid > 0 && !pane_.ended()) waits = waits_of(pid);
    std::fprintf(stderr, "program %d stuck waiting for %s:\n%s\n%s", id_, waiting_for.c_str(), pane_.dump().c_str(),
                 waits.c_str());
    kill_program();
  }

  // What the program waits in: its kernel wait channel and stack, and every thread's backtrace
  // (gdb, when it is there).
  static std::string waits_of(long pid) {
    std::string out;
    for (const char* what : {"wchan", "stack"}) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
      std::stringstream text;
      text << in.rdbuf();
      out += std::string("  ") + what + ": " + (in ? text.str() : "(not readable)") + "\n";
    }
    const std::string gdb = "command -v gdb >/dev/null && timeout 60 gdb -batch -nx -p " + std::to_string(pid) +
                            " -ex 'thread apply all bt' 2>&1 | grep -v '^\\['";
    if (FILE* p = ::popen(gdb.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  void unexpected(const std::string& what, const Snap& s) {
    count(&Figures::unexpected);
    note(what);
    std::fprintf(stderr, "program %d: %s:\n%s\n", id_, what.c_str(), s.all.c_str());
  }

  // SIGKILL of the program; the attempt in flight ends now, whatever it wrote.
  void kill_program() {
    const long pid = pane_.pane_pid();
    if (pid > 0 && !pane_.ended()) {
      ::kill(pid_t(pid), SIGKILL);
      const double end = now_s() + 10;
      while (!pane_.ended() && now_s() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (in_flight_) {
      in_flight_->ended = now_s();
      in_flight_->outcome = Attempt::Unknown;
      log(*in_flight_);
      in_flight_.reset();
    }
  }

  void note(const std::string& what) {
    std::lock_guard<std::mutex> l(fig_.m);
    if (fig_.log) std::fprintf(fig_.log, "%.3f P%d %s\n", now_s(), id_, what.c_str());
  }

  void log(const Attempt& a) {
    static const char* outcomes[] = {"seen", "refused", "unknown"};
    char line[200];
    std::snprintf(line, sizeof line, "commit %s \"%s\" sent %.3f ended %.3f read by %.3f: %s", a.name.c_str(),
                  a.value.c_str(), a.sent, a.ended, a.read_by, outcomes[a.outcome]);
    note(line);
    std::lock_guard<std::mutex> l(fig_.m);
    fig_.attempts.push_back(a);
    if (a.outcome == Attempt::Seen) ++(a.value.rfind("ADDED", 0) == 0 ? fig_.adds_seen : fig_.changes_seen);
  }

  // Now and then the program is killed, at the moment the script has come to.
  bool maybe_kill(int one_in) {
    if (rng_() % unsigned(one_in) != 0) return false;
    if (one_in > 1 && in_flight_) std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 300));
    kill_program();
    count(&Figures::kills);
    note("killed");
    return true;
  }

  void think() { std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 2500)); }

  // Brings the program to its main screen: started again when it ended, stop boxes answered,
  // a form left open abandoned.
  bool to_main() {
    for (int tries = 0; tries < 5; ++tries) {
      if (pane_.ended()) {
        pane_.respawn();
        note("started");
      }
      auto s = wait([](const Snap& s) { return s.main() || s.stop_box() || s.form(); }, kStuckSeconds);
      if (!s) {
        if (pane_.ended()) continue;
        if (held(dir_, "")) {  // a start waiting on an exclusive open of another station
          count(&Figures::held_waits);
          if (wait([](const Snap& s) { return s.main(); }, kHeldWaitSeconds)) return true;
        }
        stuck("the main screen");
        continue;
      }
      if (s->main()) return true;
      if (s->stop_box()) {
        count(&Figures::stop_boxes);
        std::fprintf(stderr, "program %d: a stop box:\n%s\n", id_, s->all.c_str());
        note("stop box");
        // A stop at start-up comes back after Enter: the program is ended with Esc and
        // started again.
        const bool start = s->has("Cannot Share") || s->has("Cannot Create") || s->has("Cannot Build");
        pane_.keys({start ? "Escape" : "Enter"});
      } else {
        pane_.keys({"F9"});
      }
      wait([](const Snap& s) { return s.main(); }, 3);
      if (now_s() > deadline_) return false;
    }
    return false;
  }

  // Puts the bar on a program query of the current page that `fits`; its name, or "".
  std::string pick(const std::function<bool(const std::string&)>& fits) {
    pane_.keys({"C-PPage"});
    const int pages = rng_() % 3 == 0 ? int(rng_() % 3) : 0;
    for (int i = 0; i < pages; ++i) pane_.keys({"NPage"});
    auto s = wait([](const Snap& s) { return s.main(); }, 2);
    if (!s) return "";
    std::vector<int> rows;
    for (int r = 1; r <= 6; ++r)
      if (fits(s->list_name(r))) rows.push_back(r);
    if (rows.empty()) return "";
    const int row = rows[rng_() % rows.size()];
    const std::string name = s->list_name(row);
    std::vector<std::string> keys{"Home"};
    for (int i = 1; i < row; ++i) keys.push_back("Down");
    pane_.keys(keys);
    auto at = wait([&](const Snap& s) { return s.main() && s.bar() == row && s.list_name(row) == name; }, 3);
    return at ? name : "";
  }

  static bool program_query(const std::string& n) { return n.size() > 2 && n[0] == 'P' && n.find('N') != std::string::npos; }
  bool own_query(const std::string& n) const { return n.rfind("P" + std::to_string(id_) + "N", 0) == 0; }

  std::string next_value(const char* what) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s BY P%d #%06ld", what, id_, ++values_);
    return buf;
  }

  // The commit key, or Enter through the remaining fields (Enter on the last line writes).
  void commit_key(int enters) {
    const int how = int(rng_() % 3);
    if (how == 0) pane_.keys({"F10"});
    else if (how == 1) pane_.keys({"C-Enter"});
    else {
      std::vector<std::string> k(size_t(enters), "Enter");
      pane_.burst(k);
    }
  }

  // Waits for the outcome of the commit in flight.
  enum class End { Closed, Refused, Other };
  End outcome(const std::string& name, const std::string& form_message) {
    const double start = now_s();
    for (;;) {
      auto s = wait([&](const Snap& s) {
        return s.main() || s.stop_box() || (s.form() && s.message() != form_message);
      }, kStuckSeconds);
      if (!s) {
        if (pane_.ended()) {
          kill_program();
          return End::Other;
        }
        if (held(dir_, name) && now_s() - start < kHeldWaitSeconds) {
          count(&Figures::held_waits);
          continue;
        }
        stuck("the outcome of a commit of " + name);
        return End::Other;
      }
      if (s->stop_box()) {
        // The program says what failed; the write is not known to have happened.
        count(&Figures::stop_boxes);
        std::fprintf(stderr, "program %d: a stop box at a commit of %s:\n%s\n", id_, name.c_str(), s->all.c_str());
        pane_.keys({"Enter"});
        auto after = wait([](const Snap& s) { return !s.stop_box(); }, kStuckSeconds);
        if (!after) {
          stuck("the stop box to close");
          return End::Other;
        }
        if (after->form()) {  // the form goes on: leave it; what it wrote is unknown
          in_flight_->ended = now_s();
          in_flight_->outcome = Attempt::Unknown;
          log(*in_flight_);
          in_flight_.reset();
          pane_.keys({"F9"});
          return End::Other;
        }
        s = after;
      }
      if (s->main()) {
        // (the page the form closed over, before the bar is brought to the query: looked at again)
        if (!(s->bar() > 0 && s->list_name(s->bar()) == name) && !settled(*s)) continue;
        in_flight_->ended = now_s();
        const int bar = s->bar();
        if (bar > 0 && s->list_name(bar) == name) {
          in_flight_->outcome = Attempt::Seen;
        } else {
          // Not shown: an add must be (only its program deletes it); a changed query may have
          // been deleted by its owner at once.
          in_flight_->outcome = Attempt::Unknown;
          if (form_message == "Record will be Added") unexpected("after the add of " + name + " the bar is not on it", *s);
        }
        log(*in_flight_);
        in_flight_.reset();
        return End::Closed;
      }
      const std::string m = s->message();
      if (m == "CHANGED BY ANOTHER STATION") {
        count(&Figures::changed_screens);
        in_flight_->ended = now_s();
        in_flight_->outcome = Attempt::Refused;
        if (s->form_desc() == in_flight_->value) unexpected("the refused form shows its own value", *s);
        log(*in_flight_);
        in_flight_.reset();
        return End::Refused;
      }
      if (m == "Record will be Changed" || m == "Record will be Added" || m == "Press Enter to Delete") {
        continue;  // the message line came back while the commit goes on
      }
      if (!settled(*s)) continue;  // caught while the screen was being drawn: look again
      in_flight_->ended = now_s();
      in_flight_->outcome = Attempt::Refused;
      log(*in_flight_);
      in_flight_.reset();
      // A change finds its query deleted and adds it again, while its owner has added it anew
      // (a change turned add): refused with the duplicate key. Anything else is a fault.
      if (m == "CREATES DUPLICATE KEY" && form_message == "Record will be Changed") count(&Figures::duplicate_keys);
      else unexpected("commit of " + name + " answered \"" + m + "\"", *s);
      pane_.keys({"F9"});
      return End::Other;
    }
  }

  // Replaces the description (the cursor in its field) with value, and waits until the form
  // shows it with the request's message: the screen then no longer shows the outcome of an
  // earlier commit. False when it does not come.
  bool type_description(const std::string& value, const std::string& form_message) {
    std::vector<std::string> k{"End"};
    for (int i = 0; i < 50; ++i) k.push_back("BSpace");
    pane_.burst(k);
    pane_.text(value);
    auto s = wait([&](const Snap& s) {
      return s.form() && ((s.form_desc() == value && s.message() == form_message) || s.message() == kNameTaken);
    }, kStuckSeconds);
    if (s && s->message() == kNameTaken) {
      name_taken(*s);
      return false;
    }
    if (s) return true;
    if (!pane_.ended())
      stuck("the typed description " + value + " (the form's message \"" + snap().message() + "\")");
    return false;
  }

  // Enter on the name of a change found the name another record's: the query the form read was
  // deleted meanwhile and added anew (a change of another program turned add), so the cursor
  // stayed on the name, where the description was typed. Right only when a delete of the query
  // was sent while this form was open; the form is left either way.
  void name_taken(const Snap& s) {
    const std::string name = form_name_;
    bool deleted = false;
    for (const double end = now_s() + 5; !deleted && now_s() < end;) {
      {
        std::lock_guard<std::mutex> l(fig_.m);
        for (const auto& d : fig_.deletes) deleted = deleted || (d.name == name && d.ended > form_read_);
      }
      if (!deleted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (deleted) {
      count(&Figures::names_taken);
      note("the name " + name + " is another query's now");
    } else {
      unexpected("Enter on the name " + name + " answered \"" + std::string(kNameTaken) + "\" with no delete of it", s);
    }
    pane_.keys({"F9"});
  }

  void add() {
    pane_.keys({"IC"});
    if (!wait([](const Snap& s) { return s.form() && s.message() == "Record will be Added"; }, kStuckSeconds)) {
      if (!pane_.ended()) stuck("the add form");
      return;
    }
    const std::string name = "P" + std::to_string(id_) + "N" + std::to_string(++names_);
    const std::string value = next_value("ADDED");
    pane_.text(name);
    pane_.keys({"Enter"});
    pane_.text(value);
    pane_.keys({"Enter"});
    pane_.text("NDIR .");
    if (!wait([&](const Snap& s) {
          return s.form() && s.form_name() == name && s.form_desc() == value && s.text(14, 8, 6) == "NDIR .";
        }, kStuckSeconds)) {
      if (!pane_.ended()) stuck("the typed add of " + name);
      return;
    }
    think();
    if (rng_() % 10 == 0) {  // the user thinks better of it
      pane_.keys({rng_() % 2 ? "F9" : "C-Escape"});
      {
        std::lock_guard<std::mutex> l(fig_.m);
        fig_.abandoned_adds.insert(name);
      }
      if (!wait([](const Snap& s) { return s.main(); }, kStuckSeconds) && !pane_.ended()) stuck("the form to close");
      return;
    }
    if (maybe_kill(20)) return;
    in_flight_ = Attempt{name, value, now_s(), 0, Attempt::Unknown, 0};
    commit_key(4);
    if (maybe_kill(6)) return;
    outcome(name, "Record will be Added");
  }

  void change() {
    std::string name = pick(program_query);
    if (name.empty()) return;
    form_read_ = now_s();
    pane_.keys({"Enter"});
    auto form = wait([](const Snap& s) { return s.form() || s.stop_box(); }, 3);
    if (!form) {
      // Gone meanwhile (the list only re-reads its page), or the program does not answer:
      // Ins always brings the add form.
      if (pane_.ended()) return;
      pane_.keys({"IC"});
      if (!wait([](const Snap& s) { return s.form(); }, kStuckSeconds)) return stuck("the add form (probe)");
      pane_.keys({"F9"});
      return;
    }
    if (!form->form()) return;  // a stop box: answered on the way back to the main screen
    double read_by = now_s();
    if (form->message() != "Record will be Changed") {
      unexpected("Enter on " + name + " opened another form", *form);
      pane_.keys({"F9"});
      return;
    }
    // The bar may have come to rest on another query than the one read off the screen (the
    // page keys of pick() took effect later): the user goes on with the query the form shows.
    name = form->form_name();
    form_name_ = name;
    if (!program_query(name)) {
      pane_.keys({"F9"});
      return;
    }
    for (int round = 0; round < 3; ++round) {
      think();
      pane_.keys({"Enter"});  // from the name to the description
      const std::string value = next_value("CHANGED");
      if (!type_description(value, "Record will be Changed")) return;
      if (maybe_kill(20)) return;
      in_flight_ = Attempt{name, value, now_s(), 0, Attempt::Unknown, read_by};
      commit_key(5);
      if (maybe_kill(6)) return;
      if (outcome(name, "Record will be Changed") != End::Refused) return;
      read_by = now_s();  // the form shows the record as re-read at the refused commit
      if (rng_() % 2) {  // give up after "CHANGED BY ANOTHER STATION"
        pane_.keys({"Escape"});  // the cursor is on the name: Esc leaves the form
        if (!wait([](const Snap& s) { return s.main(); }, kStuckSeconds) && !pane_.ended()) stuck("the form to close");
        return;
      }
    }
    pane_.keys({"F9"});
  }

  void remove() {
    std::string name = pick([this](const std::string& n) { return own_query(n); });
    if (name.empty()) return;
    pane_.keys({"DC"});
    auto form = wait([](const Snap& s) { return s.form() || s.stop_box(); }, 3);
    if (!form) {
      if (pane_.ended()) return;
      pane_.keys({"IC"});
      if (!wait([](const Snap& s) { return s.form(); }, kStuckSeconds)) return stuck("the add form (probe)");
      pane_.keys({"F9"});
      return;
    }
    if (!form->form()) return;
    if (form->message() != "Press Enter to Delete") {
      unexpected("Del on " + name + " opened another form", *form);
      pane_.keys({"F9"});
      return;
    }
    name = form->form_name();  // as for a change
    if (!own_query(name)) {
      pane_.keys({"Escape"});
      wait([](const Snap& s) { return s.main(); }, kStuckSeconds);
      return;
    }
    think();
    if (rng_() % 5 == 0) {
      pane_.keys({"Escape"});
      if (!wait([](const Snap& s) { return s.main(); }, kStuckSeconds) && !pane_.ended()) stuck("the form to close");
      return;
    }
    // Logged when this function returns, whichever way.
    struct Logged {
      Figures& fig;
      Delete d;
      ~Logged() {
        d.ended = now_s();
        std::lock_guard<std::mutex> l(fig.m);
        fig.deletes.push_back(d);
        if (fig.log) std::fprintf(fig.log, "%.3f delete %s sent %.3f ended %.3f\n", d.ended, d.name.c_str(), d.sent, d.ended);
      }
    } logged{fig_, {name, now_s(), 0}};
    pane_.keys({rng_() % 2 ? "Enter" : "C-Enter"});
    if (maybe_kill(6)) return;
    const double start = now_s();
    for (;;) {
      auto s = wait([](const Snap& s) { return s.main() || s.stop_box() || s.message() != "Press Enter to Delete"; },
                    kStuckSeconds);
      if (s && s->main()) {
        count(&Figures::deletes_seen);
        return;
      }
      if (s && s->stop_box()) return;  // answered on the way back
      if (s) {
        if (s->message() != "CHANGED BY ANOTHER STATION" && !settled(*s)) continue;
        if (s->message() == "CHANGED BY ANOTHER STATION") count(&Figures::changed_screens);
        else unexpected("delete of " + name + " answered \"" + s->message() + "\"", *s);
        pane_.keys({"F9"});
        return;
      }
      if (pane_.ended()) return;
      if (held(dir_, name) && now_s() - start < kHeldWaitSeconds) {
        count(&Figures::held_waits);
        continue;
      }
      return stuck("the delete of " + name);
    }
  }

  // Looks about the list.
  void browse() {
    static const char* keys[] = {"NPage", "PPage", "C-NPage", "C-PPage", "Down", "Up", "Home", "End"};
    std::vector<std::string> k;
    for (int i = int(rng_() % 4); i >= 0; --i) k.push_back(keys[rng_() % 8]);
    pane_.keys(k);
    auto s = wait([](const Snap& s) { return s.main() || s.stop_box() || s.form(); }, kStuckSeconds);
    if (!s) {
      if (!pane_.ended()) stuck("the list after page keys");
      return;
    }
    if (s->form()) {  // an empty list: any key there opens the form to add a query
      pane_.keys({"F9"});
      return;
    }
    maybe_kill(6);
  }

  // Esc on the list leaves the program; it is started again.
  void quit() {
    pane_.keys({"Escape"});
    const double end = now_s() + kStuckSeconds;
    while (!pane_.ended() && now_s() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!pane_.ended()) return stuck("the program to end after Esc");
    count(&Figures::quits);
  }

  int id_;
  fs::path dir_;
  double deadline_;
  Figures& fig_;
  TmuxPane pane_;
  std::mt19937 rng_;
  long names_ = 0, values_ = 0;
  std::optional<Attempt> in_flight_;
  std::string form_name_;   // the query of the change form open
  double form_read_ = 0;    // when its record was read (Enter on the list)
};

// With SOAK_TAMPER=1 the file is damaged behind the programs' backs before the checks, as a
// faulty commit would: one query gets back a value an earlier commit wrote (a lost update),
// one gets a value nobody sent, one that was written is deleted. The checks must see all three.
void tamper(const Figures& fig) {
  std::map<std::string, std::vector<const Attempt*>> seen;
  for (const auto& a : fig.attempts)
    if (a.outcome == Attempt::Seen) seen[a.name].push_back(&a);
  platform::KeyedFile f(data::query_layout(), "tamper");
  if (!f.share()) return;
  int done = 0;
  for (const auto& [name, list] : seen) {
    f.clear();
    data::assign(f.buffer(), 15, name);
    if (!f.get_key()) continue;
    if (done == 0 && list.size() >= 2 && list.back()->sent > list.front()->ended) {
      data::assign(f.buffer() + 15, 50, list.front()->value);
      if (f.put()) ++done;
    } else if (done == 1) {
      data::assign(f.buffer() + 15, 50, "WRITTEN BY NOBODY");
      if (f.put()) ++done;
    } else if (done == 2) {
      bool deleted = false;
      for (const auto& d : fig.deletes) deleted = deleted || d.name == name;
      if (!deleted && f.remove()) ++done;
    }
  }
  std::fprintf(stderr, "tampered with %d queries\n", done);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: programs_soak_bench SECONDS PROGRAMS DIR [PROGRAM]\n");
    return 2;
  }
  const int seconds = std::atoi(argv[1]);
  const int programs = std::atoi(argv[2]);
  const fs::path dir = fs::absolute(argv[3]);
  const fs::path program =
      argc > 4 ? fs::absolute(argv[4]) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "talven";
  fs::create_directories(dir);
  const std::string command = "'" + program.string() + "'";
  std::vector<std::string> users;
  if (const char* u = std::getenv("SOAK_USERS"))
    for (std::istringstream in(u); in.good();)
      if (std::string name; in >> name) users.push_back(name);
  auto command_of = [&](int id) {
    if (users.empty()) return command;
    const std::string& user = users[size_t(id) % users.size()];
    return "setpriv --reuid=" + user + " --regid=" + user + " --init-groups -- sh -c \"umask 022; exec " + command + "\"";
  };
  const double start = now_s(), deadline = start + seconds;

  Figures fig;
  fig.log = std::fopen((dir / "programs.log").c_str(), "w");
  std::vector<std::unique_ptr<Program>> station;
  for (int id = 0; id < programs; ++id) {
    station.push_back(std::make_unique<Program>(id, command_of(id), dir, deadline, fig));
    if (!station.back()->ok()) {
      std::fprintf(stderr, "tmux cannot run here\n");
      return 2;
    }
  }
  std::vector<std::thread> threads;
  for (auto& p : station) threads.emplace_back([&p] { p->run(); });
  for (auto& t : threads) t.join();
  station.clear();  // the panes go
  if (fig.log) std::fclose(fig.log);
  fig.log = nullptr;
  fs::current_path(dir);
  if (const char* t = std::getenv("SOAK_TAMPER"); t && std::strcmp(t, "1") == 0) tamper(fig);

  // The file as it is now.
  int integrity = 0, duplicates = 0;
  {
    sqlite3* db = nullptr;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_open_v2((dir / "QUERY.DAT").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db, 10000) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      if (std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok") != 0) ++integrity;
    } else {
      ++integrity;
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  std::map<std::string, std::string> stored;  // program queries: name -> description
  platform::KeyedFile f(data::query_layout(), "check");
  if (!f.share()) {
    std::fprintf(stderr, "check: %s\n", f.errtext().c_str());
    ++integrity;
  } else {
    std::set<std::string> names;
    f.set();
    while (!f.eof() && f.next()) {
      const std::string name(platform::trim_right(std::string_view(f.buffer(), 15)));
      if (!names.insert(name).second) ++duplicates;
      // The programs' own queries only (P<program>N<number>): the stations' names, and the record
      // PROBE the stations of the cross-host soak hold, are not theirs.
      if (name.size() > 2 && name[0] == 'P' && name[1] >= '0' && name[1] <= '9') stored[name] = std::string(platform::trim_right(std::string_view(f.buffer() + 15, 50)));
    }
    f.close();
  }

  int lost = 0, phantom = 0, missing = 0;
  std::map<std::string, const Attempt*> by_value;
  std::map<std::string, std::vector<const Attempt*>> by_name;
  for (const auto& a : fig.attempts) {
    by_value[a.value] = &a;
    by_name[a.name].push_back(&a);
  }
  for (const auto& [name, value] : stored) {
    const auto it = by_value.find(value);
    if (it == by_value.end() || it->second->outcome == Attempt::Refused) {
      std::fprintf(stderr, "%s holds \"%s\", which no commit made\n", name.c_str(), value.c_str());
      ++phantom;
      continue;
    }
    const Attempt& standing = *it->second;
    for (const Attempt* c : by_name[name])
      if (c->outcome == Attempt::Seen && c->sent > standing.ended) {
        std::fprintf(stderr, "%s: the commit of \"%s\" (seen) came after \"%s\", which stands\n", name.c_str(),
                     c->value.c_str(), value.c_str());
        ++lost;
      }
  }
  // A change seen written over another change seen written after its form read the record (and
  // before its commit) has skipped the comparison: the other change is lost. Unless a delete of
  // the query may lie between the two: then the commit rightly added the query again.
  for (const auto& [name, list] : by_name)
    for (const Attempt* c : list) {
      if (c->outcome != Attempt::Seen || c->read_by == 0) continue;
      for (const Attempt* other : list) {
        if (other == c || other->outcome != Attempt::Seen || other->sent <= c->read_by || other->ended >= c->sent)
          continue;
        bool delete_between = false;
        for (const auto& d : fig.deletes)
          delete_between = delete_between || (d.name == name && d.sent < c->ended && d.ended > other->sent);
        if (delete_between) continue;
        std::fprintf(stderr, "%s: \"%s\" was written over \"%s\", which its form never saw\n", name.c_str(),
                     c->value.c_str(), other->value.c_str());
        ++lost;
      }
    }
  for (const auto& [name, list] : by_name) {
    if (stored.count(name)) continue;
    for (const Attempt* c : list) {
      if (c->outcome != Attempt::Seen) continue;
      // Gone rightly when a delete of it may have been made after this write: one that ended
      // (was seen done, or its program killed) after the commit key was sent.
      bool deleted_after = false;
      for (const auto& d : fig.deletes) deleted_after = deleted_after || (d.name == name && d.ended > c->sent);
      if (!deleted_after) {
        std::fprintf(stderr, "%s: seen written (\"%s\") and not deleted after, but not in the file\n", name.c_str(),
                     c->value.c_str());
        ++missing;
        break;
      }
    }
  }
  for (const auto& name : fig.abandoned_adds)
    if (stored.count(name)) {
      std::fprintf(stderr, "%s: its add was abandoned, yet it is in the file\n", name.c_str());
      ++phantom;
    }

  const double secs = now_s() - start;
  std::printf("programs %d, %.0f s, actions %ld, kills %ld, quits %ld, adds seen %ld, changes seen %ld, deletes seen "
              "%ld, \"CHANGED BY ANOTHER STATION\" %ld, \"CREATES DUPLICATE KEY\" %ld, names taken meanwhile %ld, stop "
              "boxes %ld, waits on held records %ld, queries now %zu\n",
              programs, secs, fig.actions, fig.kills, fig.quits, fig.adds_seen, fig.changes_seen, fig.deletes_seen,
              fig.changed_screens, fig.duplicate_keys, fig.names_taken, fig.stop_boxes, fig.held_waits, stored.size());
  std::printf("integrity failures %d, duplicates %d, lost updates %d, writes nobody made %d, lost adds %d, stuck "
              "programs %ld, unexpected screens %ld\n",
              integrity, duplicates, lost, phantom, missing, fig.stuck, fig.unexpected);
  return integrity + duplicates + lost + phantom + missing + fig.stuck + fig.unexpected == 0 ? 0 : 1;
}
