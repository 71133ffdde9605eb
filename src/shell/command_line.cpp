/*
 * Carries out one command from the program's arguments with no screen in view and turns the
 * outcome into an exit code. command_line() checks all the arguments before it touches terminal or
 * files, then sends stop boxes to standard error, puts /dev/null on standard input and calls the
 * function for the verb. That function opens the data files and, where a query is named, reads its
 * record into the QUERY buffer. The calls that follow are not passed the name, so the record has
 * to be read before them.
 */
#include "shell/command_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "data/files.hpp"
#include "output/output.hpp"
#include "platform/command.hpp"
#include "platform/cp437.hpp"
#include "platform/screen.hpp"
#include "platform/system.hpp"
#include "platform/waits.hpp"
#include "report/report.hpp"
#include "run/run.hpp"
#include "screen/window.hpp"
#include "shell/globals.hpp"
#include "shell/history_command.hpp"
#include "shell/html_report.hpp"
#include "shell/metrics_command.hpp"
#include "shell/talven.hpp"

namespace talven {

// Goes to standard output for --help and to standard error after a wrong command line. It repeats
// limits and defaults that are set in the code below, such as 59 lines and the range 0 to 99, so
// both have to change together.
const char* const kUsage =
    "Usage: talven                      the interactive program\n"
    "       talven run NAME [--lines N] build query NAME's report as F2 does, N lines\n"
    "                                   per page (0-99, default 59)\n"
    "       talven print NAME QUEUE     print NAME's report with NPRINT on QUEUE, as\n"
    "                                   F3, P does\n"
    "       talven list [--json]        the saved queries: name, description, command\n"
    "       talven history NAME [--json | --csv]\n"
    "                                   the runs of NAME kept, newest first\n"
    "       talven changes NAME [RUN] [--json | --csv]\n"
    "                                   big files new, grown and gone in RUN (default:\n"
    "                                   the newest run) against the run before it\n"
    "       talven owners NAME [RUN] [--json | --csv]\n"
    "                                   totals per owner of RUN, with the change since\n"
    "                                   the run before it\n"
    "       talven html NAME [RUN] [-o FILE]\n"
    "                                   one web page of RUN: its trend, owners, big\n"
    "                                   files and report, to FILE (written whole) or\n"
    "                                   standard output\n"
    "       talven metrics [-o FILE]    the newest run of every query in Prometheus's\n"
    "                                   text format, for node_exporter's textfile\n"
    "                                   collector\n"
    "       talven --help | --version   this text | the program's version\n"
    "\n"
    "The current directory is the data directory; run writes NAME.QRY, NAME.ERR and\n"
    "NAME.LOG there, and keeps the run's summary in HISTORY.DAT (the last\n"
    "HISTORY_RUNS= of TALVEN.INI runs per query, 100 unless set). Names are matched\n"
    "as the program's keys are, case ignored.\n"
    "The commands need no terminal: what would be a stop box is one line on\n"
    "standard error; run shows its progress there when it is a terminal, and the\n"
    "query's own messages in any case, in the code page's glyphs (a control\n"
    "character as its glyph, never as code for the terminal; NAME.LOG keeps them\n"
    "as written).\n"
    "\n"
    "Exit codes: 0 done; 1 no such query (or printer, or run); 2 wrong command\n"
    "line; 3 the data files (or HISTORY.DAT) could not be opened; 4 the report\n"
    "could not be built or moved into place (NAME.QRY then holds the listing as\n"
    "the command wrote it), or NPRINT failed; 5 the report was built, but its run\n"
    "could not be kept in HISTORY.DAT; html and metrics exit 4 when FILE could not\n"
    "be written (it is then left as it was); print exits 6 when the job was queued\n"
    "but had not printed yet when NPRINT stopped waiting (it goes on: see lpstat).\n";

namespace {

// text in the code page; note: what follows it as it is (a path's own bytes).
void say(const std::string& text, const std::string& note = "") {
  const std::string line = "talven: " + platform::cp437_to_utf8(text) + note + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Returns the exit code so that a check can end with "return usage(...)". Standard output stays
// empty, which keeps the complaint out of a pipe or a redirected file.
int usage(const std::string& problem) {
  say(problem);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// The data files opened as at the program's start; false (after the message) when they cannot be.
bool open_files() {
  // G_OPENFILES() gives no result here, so failure shows in the quit flag: the stop sink answers
  // false, which counts as Esc and asks the program to end. The sink must therefore be set before
  // this is called.
  G_OPENFILES();
  return !platform::Screen::get().quitting();
}

// Reads the query named name (case ignored) into the QUERY buffer.
bool find_query(const std::string& name) {
  platform::KeyedFile& q = data::QUERY();
  q.clear();
  // The length that counts is the one after conversion: 15 accented letters can be 30 bytes of
  // UTF-8 but 15 in the code page. A name of 16 is refused without a lookup, even if its first 15
  // characters are those of a stored query.
  const std::string cp437 = platform::utf8_to_cp437(name);
  data::assign(data::QUE().QUERYFIL, 15, cp437);
  return cp437.size() <= 15 && q.get_key();
}

// The record's fields have a fixed width and no terminator, so the width bounds the view.
std::string field(const char* text, int width) {
  return platform::cp437_to_utf8(trim_right(std::string_view(text, size_t(width))));
}

}  // namespace

std::string json_string(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

namespace {

int list(bool json) {
  if (!open_files()) return kExitNoDataFiles;
  platform::KeyedFile& q = data::QUERY();
  std::string out = json ? "[" : "";
  bool first = true;
  q.set();
  while (q.next()) {
    const data::QueRecord& r = data::QUE();
    std::string joined;
    // The four parts are joined at their full 60 bytes and trimmed afterwards, so blanks at the
    // end of one part stay as blanks inside the command; just the tail of the whole is cut.
    joined.append(r.QUERYLIN1, 60).append(r.QUERYLIN2, 60).append(r.QUERYLIN3, 60).append(r.QUERYLIN4, 60);
    const std::string name = field(r.QUERYFIL, 15), desc = field(r.QUERYDES, 50);
    const std::string command = platform::cp437_to_utf8(trim_right(joined));
    if (json) {
      out += std::string(first ? "\n" : ",\n") + "  {\"name\": " + json_string(name) +
             ", \"description\": " + json_string(desc) + ", \"command\": " + json_string(command) + "}";
    } else {
      // Columns by characters, as the screen shows them: the fields at their stored widths.
      out += platform::cp437_to_utf8(std::string(r.QUERYFIL, 15) + "  " + std::string(r.QUERYDES, 50) + "  ") +
             command + "\n";
    }
    first = false;
  }
  // With no queries first is still true and the output is "[]"; otherwise the closing bracket gets
  // a line of its own.
  if (json) out += first ? "]\n" : "\n]\n";
  std::fputs(out.c_str(), stdout);
  return kExitBuilt;
}

// The run's line of progress on standard error, rewritten in place.
class Progress {
 public:
  // When standard error is not a terminal show() and clear() do nothing, so no carriage returns
  // end up in a log.
  Progress() : shown_(::isatty(STDERR_FILENO) == 1) {}
  void show(const std::string& text) {
    if (!shown_) return;
    // A shorter text must cover the one before it: after 40 characters, a text of 32 is followed
    // by 8 blanks. The width kept is then 32, since the rest of the line is already blank.
    std::string line = "\r" + text;
    if (text.size() < width_) line += std::string(width_ - text.size(), ' ');
    width_ = text.size();
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  void clear() {
    // A width of 0 means that nothing is on the line, so clearing twice writes nothing the second
    // time.
    if (!shown_ || width_ == 0) return;
    std::fputs(("\r" + std::string(width_, ' ') + "\r").c_str(), stderr);
    width_ = 0;
  }

 private:
  bool shown_;
  size_t width_ = 0;
};

// A message line of the query's command as the terminal is to show it: every character the
// code page has as its glyph, control characters included (ESC as "←", BEL as "•"), so that no
// byte of it reaches the terminal as a control sequence; a tab as blanks to the next stop of 8.
std::string message_glyphs(std::string_view utf8) {
  // The line is built in the code page, where a character is one byte, so the size of the string
  // is also the current column.
  std::string cp437;
  for (size_t i = 0; i < utf8.size();) {
    const char c = utf8[i];
    // The bytes of a UTF-8 character beyond ASCII are all 0x80 or more, so taking the whole run
    // never splits a character before conversion.
    if (static_cast<unsigned char>(c) >= 0x80) {  // a run of other characters, by the code page
      size_t end = i;
      while (end < utf8.size() && static_cast<unsigned char>(utf8[end]) >= 0x80) ++end;
      cp437 += platform::utf8_to_cp437(utf8.substr(i, end - i));
      i = end;
      continue;
    }
    // After "ab" the size is 2 and a tab adds 6 blanks, so the next character starts at column 8,
    // counted from 0. At a size of 8 a tab adds a full 8.
    if (c == '\t') cp437.append(8 - cp437.size() % 8, ' ');
    else cp437 += c;  // a control character is its code page byte, shown as its glyph
    ++i;
  }
  return platform::cp437_to_utf8(cp437);
}

// Before a step that may wait: what the screen would tell of the wait for another station's
// report is said on standard error, once.
void tell_waits() {
  // Set once the message has been said. A call that finds no such text on the screen leaves it
  // false, so a later wait is looked at again.
  static bool told = false;
  if (told) return;
  const platform::Grid& g = platform::Screen::get().grid();
  for (int r = 1; r <= platform::kRows; ++r)
    if (g.row_text(r).find("Waiting for another station") != std::string::npos) {
      told = true;
      std::fputs("talven: waiting for another station's report (Ctrl+C gives up)\n", stderr);
      return;
    }
}

// Builds the report of one query. The record must be found before form_command_line(), which gets
// no arguments, and LINES_PER_PAGE is set before run_and_report() for the same reason.
int run(const std::string& name, int lines) {
  if (!open_files()) return kExitNoDataFiles;
  if (!find_query(name)) {
    say("no such query: " + name);
    return kExitNoSuchQuery;
  }
  LINES_PER_PAGE = lines;
  const std::string command = form_command_line();
  Progress progress;
  CommandView view;
  view.progress = [&](long long bytes, long long count, long long ms) {
    progress.show(progress_text(bytes, count, ms));
  };
  view.message = [&](std::string_view line) {
    // The progress line is wiped first so that the message does not start in the middle of it; the
    // next progress call draws it again below.
    progress.clear();
    const std::string shown = message_glyphs(line) + "\n";
    std::fputs(shown.c_str(), stderr);
  };
  view.finished = [&] { progress.clear(); };
  if (::isatty(STDERR_FILENO) == 1) platform::set_before_wait(tell_waits);
  const bool built = run_and_report(command, view);
  // The hook is taken out again so that waits after the run no longer call tell_waits().
  platform::set_before_wait(nullptr);
  // The report is in place but its run is not kept: said on standard error by the stop box.
  if (history_error() != 0) return kExitNoHistory;
  // A history error has already returned above, so it takes precedence over whether the report was
  // built.
  return built ? kExitBuilt : kExitNotBuilt;
}

// Both records, query and printer, have to be in their buffers before nprint_command(), which is
// passed neither name. An unknown query and an unknown printer give the same exit code.
int print(const std::string& name, const std::string& queue) {
  if (!open_files()) return kExitNoDataFiles;
  if (!find_query(name)) {
    say("no such query: " + name);
    return kExitNoSuchQuery;
  }
  platform::KeyedFile& p = data::PRINTERS();
  p.clear();
  const std::string cp437 = platform::utf8_to_cp437(queue);
  data::assign(data::PRI().PRINTERNAM, 15, cp437);
  if (cp437.size() > 15 || !p.get_key()) {
    say("no such printer: " + queue);
    return kExitNoSuchQuery;
  }
  // NPRINT: 0 printed, 3 queued and still under way, anything else not printed.
  const int rc = platform::run_program(nprint_command());
  // A result of 3 has its own exit code, listed as 6 in the usage text, so that a script can tell
  // a job still under way from a failed one.
  return rc == 0 ? kExitBuilt : rc == 3 ? kExitStillPrinting : kExitNotBuilt;
}

// A run of 0 means that none was given, as run_number() accepts no number below 1.
int history(HistoryTable table, const std::string& name, int64_t run, HistoryFormat format) {
  if (!open_files()) return kExitNoDataFiles;
  if (!find_query(name)) {
    say("no such query: " + name);
    return kExitNoSuchQuery;
  }
  return print_history(table, run, format);
}

int html(const std::string& name, int64_t run, const std::string& out) {
  if (!open_files()) return kExitNoDataFiles;
  if (!find_query(name)) {
    say("no such query: " + name);
    return kExitNoSuchQuery;
  }
  return write_html(run, out);
}

int metrics(const std::string& out) {
  if (!open_files()) return kExitNoDataFiles;
  return write_metrics(out);
}

// A run's number: digits only, 1 or more.
bool run_number(const std::string& text, int64_t& run) {
  // Eighteen digits at most stay below the largest int64_t, about 9.2 times 10 to the 18th, so
  // std::stoll cannot go out of range. "007" gives 7, while "0" is refused.
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  run = std::stoll(text);
  return run > 0;
}

// The number of --lines: digits only, 0 to 99, as the prompt's field takes it.
bool page_length(const std::string& text, int& lines) {
  // Two digits at most keep the value within 0 to 99: "05" gives 5, "005" is refused. On failure
  // lines keeps its value.
  if (text.empty() || text.size() > 2) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  lines = std::stoi(text);
  return true;
}

}  // namespace

// Returns -1 when there are no arguments, which tells the caller that no command was given;
// otherwise the result is the exit code.
int command_line(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  const std::string& verb = args[0];
  // With further arguments --help matches no branch and is reported as an unknown option.
  if (verb == "--help" && args.size() == 1) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (verb == "--version" && args.size() == 1) {
    std::printf("talven %s\n", TALVEN_VERSION);
    return 0;
  }
  int lines = 59;
  bool json = false;
  HistoryFormat format = HistoryFormat::Text;
  std::string out_file, html_name;
  bool history_command = false;
  HistoryTable table = HistoryTable::History;
  int64_t history_run = 0;
  if (verb == "run") {
    if (args.size() == 2) {
    } else if (args.size() == 4 && args[2] == "--lines") {
      if (!page_length(args[3], lines)) return usage("--lines takes a number from 0 to 99: " + args[3]);
    } else {
      return usage("run takes a query name and, optionally, --lines N");
    }
  } else if (verb == "print") {
    if (args.size() != 3) return usage("print takes a query name and a print queue");
  } else if (verb == "list") {
    if (args.size() == 2 && args[1] == "--json") json = true;
    else if (args.size() != 1) return usage("list takes only --json");
  } else if (verb == "history" || verb == "changes" || verb == "owners") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // The format is recognised as the last argument alone and then removed: "changes X 12 --csv"
    // leaves X and 12.
    if (!rest.empty() && (rest.back() == "--json" || rest.back() == "--csv")) {
      format = rest.back() == "--json" ? HistoryFormat::Json : HistoryFormat::Csv;
      rest.pop_back();
    }
    const size_t most = verb == "history" ? 1 : 2;
    // The test of the first word catches a format given before the name or given twice, which
    // would otherwise be looked up as a query.
    if (rest.empty() || rest.size() > most || rest[0] == "--json" || rest[0] == "--csv")
      return usage(verb + (most == 1 ? " takes a query name and, optionally, --json or --csv"
                                     : " takes a query name, optionally a run number, and --json or --csv"));
    if (rest.size() == 2 && !run_number(rest[1], history_run))
      return usage("a run is given by its number: " + rest[1]);
    table = verb == "history" ? HistoryTable::History : verb == "changes" ? HistoryTable::Changes : HistoryTable::Owners;
    history_command = true;
  } else if (verb == "html" || verb == "metrics") {
    std::vector<std::string> rest;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "-o") {
        // The test for the last argument comes first, so args[i + 1] is not read past the end. An
        // empty file name is refused because an empty out_file stands for "no -o given".
        if (i + 1 == args.size() || !out_file.empty() || args[i + 1].empty())
          return usage("-o takes the name of the file to write");
        out_file = args[++i];
      } else {
        rest.push_back(args[i]);
      }
    }
    if (verb == "metrics" && !rest.empty()) return usage("metrics takes only -o FILE");
    if (verb == "html" && (rest.empty() || rest.size() > 2))
      return usage("html takes a query name, optionally a run number, and -o FILE");
    if (rest.size() == 2 && !run_number(rest[1], history_run))
      return usage("a run is given by its number: " + rest[1]);
    // Kept apart from args, since -o may come before the query name and args[1] is then not the
    // name.
    if (!rest.empty()) html_name = rest[0];
  } else {
    return usage("unknown option or command: " + verb);
  }

  // From here on no one sees the screen: stop boxes go to standard error and end the program.
  platform::install_termination_handlers();
  // Answering false is what makes a stop end the command: stop_box() takes it as Esc, and
  // open_files() sees the quit request.
  scr::set_stop_sink([](std::string_view message) {
    say(std::string(message), platform::access_fault_note(std::string(message)));
    return false;
  });
  // Nothing reads the terminal: NPRINT and the query's command get no keys to wait for.
  if (const int null_in = ::open("/dev/null", O_RDONLY); null_in >= 0) {
    ::dup2(null_in, STDIN_FILENO);
    ::close(null_in);
  }
  int rc;
  // The checks above guarantee the arguments used here. For history, changes and owners args[1] is
  // the name, because options are taken from the end.
  if (verb == "run") rc = run(args[1], lines);
  else if (verb == "print") rc = print(args[1], args[2]);
  else if (history_command) rc = history(table, args[1], history_run, format);
  else if (verb == "html") rc = html(html_name, history_run, out_file);
  else if (verb == "metrics") rc = metrics(out_file);
  else rc = list(json);
  scr::set_stop_sink(nullptr);
  data::QUERY().close();
  data::PRINTERS().close();
  return rc;
}

}  // namespace talven
