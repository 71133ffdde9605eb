#include "app/command_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "app/history_command.hpp"
#include "app/html_report.hpp"
#include "app/metrics_command.hpp"
#include "data/files.hpp"
#include "output/output.hpp"
#include "platform/command.hpp"
#include "platform/cp437.hpp"
#include "platform/screen.hpp"
#include "platform/settings.hpp"
#include "platform/system.hpp"
#include "platform/waits.hpp"
#include "report/report.hpp"
#include "run/run.hpp"
#include "screen/window.hpp"
#include "shell/g_openfiles.hpp"
#include "shell/globals.hpp"

namespace talven {

namespace {

// text in the code page; note: what follows it as it is (a path's own bytes).
void say(const std::string& text, const std::string& note = "") {
  const std::string line = "talven: " + platform::cp437_to_utf8(text) + note + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The data files opened as at the program's start; false (after the message) when they cannot be.
// For a command that only reads, a directory without them is told, and nothing made in it.
bool open_files() {
  G_OPENFILES();
  if (const std::string& missing = missing_data_file(); !missing.empty()) {
    std::error_code ec;
    const std::string dir = std::filesystem::current_path(ec).string();
    // Without the queries it is no data directory; one that lacks only the printers is told so.
    if (missing == data::QUERY().layout().dos_name) say("no TALVEN data files in ", dir);
    else say("no " + missing + " in ", dir);
  }
  return !platform::Screen::get().quitting();
}

// Reads the query named name (case ignored) into the QUERY buffer.
bool find_query(const std::string& name) {
  platform::KeyedFile& q = data::QUERY();
  q.clear();
  const std::string cp437 = platform::utf8_to_cp437(name);
  data::assign(data::QUE().QUERYFIL, 15, cp437);
  return cp437.size() <= 15 && q.get_key();
}

std::string field(const char* text, int width) {
  return platform::cp437_to_utf8(trim_right(std::string_view(text, size_t(width))));
}

int list(bool json) {
  if (!open_files()) return kExitNoDataFiles;
  platform::KeyedFile& q = data::QUERY();
  std::string out = json ? "[" : "";
  bool first = true;
  q.set();
  while (q.next()) {
    const data::QueRecord& r = data::QUE();
    std::string joined;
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
  if (json) out += first ? "]\n" : "\n]\n";
  std::fputs(out.c_str(), stdout);
  return kExitBuilt;
}

// The run's line of progress on standard error, rewritten in place.
class Progress {
 public:
  Progress() : shown_(::isatty(STDERR_FILENO) == 1) {}
  void show(const std::string& text) {
    if (!shown_) return;
    std::string line = "\r" + text;
    if (text.size() < width_) line += std::string(width_ - text.size(), ' ');
    width_ = text.size();
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  void clear() {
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
  std::string cp437;
  for (size_t i = 0; i < utf8.size();) {
    const char c = utf8[i];
    if (static_cast<unsigned char>(c) >= 0x80) {  // a run of other characters, by the code page
      size_t end = i;
      while (end < utf8.size() && static_cast<unsigned char>(utf8[end]) >= 0x80) ++end;
      cp437 += platform::utf8_to_cp437(utf8.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '\t') cp437.append(8 - cp437.size() % 8, ' ');
    else cp437 += c;  // a control character is its code page byte, shown as its glyph
    ++i;
  }
  return platform::cp437_to_utf8(cp437);
}

// Before a step that may wait: what the screen would tell of the wait for another station's
// report is said on standard error, once.
void tell_waits() {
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
    progress.clear();
    const std::string shown = message_glyphs(line) + "\n";
    std::fputs(shown.c_str(), stderr);
  };
  view.finished = [&] { progress.clear(); };
  if (::isatty(STDERR_FILENO) == 1) platform::set_before_wait(tell_waits);
  const bool built = run_and_report(command, view);
  platform::set_before_wait(nullptr);
  // Ended by a signal: the command with it, nothing kept.
  if (platform::termination_signal() != 0) return kExitStopped;
  // The report is in place but its run is not kept: said on standard error by the stop box.
  if (history_error() != 0) return kExitNoHistory;
  return built ? kExitBuilt : kExitNotBuilt;
}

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
  return rc == 0 ? kExitBuilt : rc == 3 ? kExitStillPrinting : kExitNotBuilt;
}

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
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  run = std::stoll(text);
  return run > 0;
}

// The number of --lines: digits only, 0 to 99, as the prompt's field takes it.
bool page_length(const std::string& text, int& lines) {
  if (text.empty() || text.size() > 2) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  lines = std::stoi(text);
  return true;
}

// ---- The table of options and commands ----

// An option: its long name (without "--"), its short letter (0: none) and the name of its
// value in the usage (nullptr: the option takes none).
struct OptionSpec {
  std::string_view name;
  char letter;
  const char* value;
};

// Every option of the program. directory, help and version stand anywhere on the command line;
// the others are options of the commands that list them.
constexpr OptionSpec kOptions[] = {
    {"directory", 'C', "DIR"},
    {"help", 'h', nullptr},
    {"version", 'V', nullptr},
    {"lines", 0, "N"},
    {"json", 0, nullptr},
    {"csv", 0, nullptr},
    {"output", 'o', "FILE"},
};
constexpr std::string_view kGlobalOptions[] = {"directory", "help", "version"};

const OptionSpec* find_option(std::string_view name) {
  for (const OptionSpec& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}
const OptionSpec* find_letter(char letter) {
  for (const OptionSpec& o : kOptions)
    if (o.letter != 0 && o.letter == letter) return &o;
  return nullptr;
}

// A command line taken apart: the command, its arguments, and the options given (long name to
// value; "" for an option without one; the last one given counts).
struct Parsed {
  std::string verb;
  std::vector<std::string> operands;
  std::map<std::string, std::string, std::less<>> options;
  bool has(std::string_view name) const { return options.find(name) != options.end(); }
  const std::string& value(std::string_view name) const { return options.find(name)->second; }
};

// The outcome of a command: its exit code.
using Handler = int (*)(const Parsed&);

// A command: its name, its synopsis and summary for --help, its arguments (least to most;
// needs: what they are, for the message when some are missing), the options it takes, whether
// it only reads the data files (then a directory without them is refused and nothing is created
// in it), and whether every argument after it is its own, passed on untouched.
struct CommandSpec {
  std::string_view verb;
  const char* synopsis;
  const char* summary;  // lines of at most 46 characters, joined by "\n"
  const char* needs;
  size_t least, most;
  std::vector<std::string_view> options;
  bool only_reads;
  bool passes_through;
  Handler handler;
};

int run_handler(const Parsed& p) {
  int lines = 59;
  if (p.has("lines") && !page_length(p.value("lines"), lines))
    return usage_error("--lines takes a number from 0 to 99: " + p.value("lines"));
  return run(p.operands[0], lines);
}

int print_handler(const Parsed& p) { return print(p.operands[0], p.operands[1]); }

int list_handler(const Parsed& p) { return list(p.has("json")); }

// The run given as a command's second argument (0: none, the newest); false after the message.
bool run_of(const Parsed& p, int64_t& id) {
  id = 0;
  if (p.operands.size() < 2 || run_number(p.operands[1], id)) return true;
  usage_error("a run is given by its number: " + p.operands[1]);
  return false;
}

int history_handler(HistoryTable table, const Parsed& p) {
  int64_t id = 0;
  if (!run_of(p, id)) return kExitUsage;
  if (p.has("json") && p.has("csv")) return usage_error("--json and --csv do not go together");
  const HistoryFormat format = p.has("json") ? HistoryFormat::Json : p.has("csv") ? HistoryFormat::Csv : HistoryFormat::Text;
  return history(table, p.operands[0], id, format);
}

// The file of -o (empty: standard output); false after the message when -o names none.
bool output_of(const Parsed& p, std::string& file) {
  file = p.has("output") ? p.value("output") : std::string();
  if (!p.has("output") || !file.empty()) return true;
  usage_error("-o takes the name of the file to write");
  return false;
}

int html_handler(const Parsed& p) {
  int64_t id = 0;
  std::string file;
  if (!run_of(p, id) || !output_of(p, file)) return kExitUsage;
  return html(p.operands[0], id, file);
}

int metrics_handler(const Parsed& p) {
  std::string file;
  if (!output_of(p, file)) return kExitUsage;
  return metrics(file);
}

// NDIR, the program's lister, with these arguments, as the queries run it.
int ndir_handler(const Parsed& p) {
  std::vector<std::string> argv{platform::tools_dir() + "/NDIR"};
  argv.insert(argv.end(), p.operands.begin(), p.operands.end());
  const int rc = platform::run_program(argv);
  return rc < 0 ? kExitNotBuilt : rc > 255 ? 255 : rc;
}

const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> table = {
      {"run", "run NAME [--lines N]",
       "build query NAME's report as F2 does, N lines\nper page (0-99, default 59)", "a query name", 1, 1,
       {"lines"}, false, false, run_handler},
      {"print", "print NAME QUEUE",
       "print NAME's report with NPRINT on QUEUE, as\nF3, P does; QUEUE must be a printer of the\n"
       "program's printer list",
       "a query name and a print queue", 2, 2, {}, true, false, print_handler},
      {"list", "list [--json]", "the saved queries: name, description, command", "", 0, 0, {"json"}, true, false,
       list_handler},
      {"history", "history NAME [--json | --csv]", "the runs of NAME kept, newest first", "a query name", 1, 1,
       {"json", "csv"}, true, false, [](const Parsed& p) { return history_handler(HistoryTable::History, p); }},
      {"changes", "changes NAME [RUN] [--json | --csv]",
       "big files new, grown and gone in RUN (default:\nthe newest run) against the run before it", "a query name",
       1, 2, {"json", "csv"}, true, false,
       [](const Parsed& p) { return history_handler(HistoryTable::Changes, p); }},
      {"owners", "owners NAME [RUN] [--json | --csv]",
       "totals per owner of RUN, with the change since\nthe run before it", "a query name", 1, 2, {"json", "csv"},
       true, false, [](const Parsed& p) { return history_handler(HistoryTable::Owners, p); }},
      {"html", "html NAME [RUN] [-o FILE]",
       "one web page of RUN: its trend, owners, big\nfiles and report, to FILE (written whole) or\n"
       "standard output",
       "a query name", 1, 2, {"output"}, true, false, html_handler},
      {"metrics", "metrics [-o FILE]",
       "the newest run of every query in Prometheus's\ntext format, for node_exporter's textfile\ncollector",
       "", 0, 0, {"output"}, true, false, metrics_handler},
      {"ndir", "ndir [ARGUMENT]...",
       "the program's NDIR, as the queries run it\n(talven ndir /HELP: its options)", "", 0, size_t(-1), {}, false,
       true, ndir_handler},
  };
  return table;
}

const CommandSpec* find_command(std::string_view verb) {
  for (const CommandSpec& c : commands())
    if (c.verb == verb) return &c;
  return nullptr;
}

// Two columns: the entry, then its text from column 31 (on the next line when the entry is
// longer).
std::string two_columns(const std::string& entry, const std::string& text) {
  constexpr size_t kColumn = 30;
  std::string out = "  " + entry;
  bool first = true;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!first || out.size() + 2 > kColumn) out += "\n" + std::string(kColumn, ' ');
    else out += std::string(kColumn - out.size(), ' ');
    out += line;
    first = false;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out + "\n";
}

}  // namespace

std::string usage_text() {
  std::string out =
      "Usage: talven [-C DIR] [COMMAND [ARGUMENT]...]\n"
      "Without a command: the interactive program. With one: that command, without\n"
      "a terminal.\n"
      "\n"
      "Commands:\n";
  for (const CommandSpec& c : commands()) out += two_columns(c.synopsis, c.summary);
  out +=
      "\n"
      "Options:\n";
  out += two_columns("-C DIR, --directory=DIR", "the data directory (default: the current\ndirectory)");
  out += two_columns("-h, --help", "this text");
  out += two_columns("-V, --version", "the program's version");
  out += two_columns("--", "the end of the options: what follows is an\nargument, even when it begins with -");
  out +=
      "\n"
      "Options stand anywhere, before or after the arguments; an option's value\n"
      "follows it (--lines 30) or is joined with = (--lines=30).\n"
      "\n"
      "The data directory holds QUERY.DAT and PRINTERS.DAT; run writes NAME.QRY,\n"
      "NAME.ERR and NAME.LOG there, and keeps the run's summary in HISTORY.DAT (the\n"
      "last HISTORY_RUNS= of TALVEN.INI runs per query, 100 unless set), so its user\n"
      "needs write access to the directory. print, list, history, changes, owners,\n"
      "html and metrics only read the data files: in a directory without them they\n"
      "create none. Names are matched as the program's keys are, case ignored.\n"
      "The commands need no terminal: what would be a stop box is one line on\n"
      "standard error; run shows its progress there when it is a terminal, and the\n"
      "query's own messages in any case, in the code page's glyphs (a control\n"
      "character as its glyph, never as code for the terminal; NAME.LOG keeps them\n"
      "as written).\n"
      "\n"
      "Exit codes: 0 done; 1 no such query (or printer, or run); 2 wrong command\n"
      "line; 3 the data files (or HISTORY.DAT) could not be opened, or the directory\n"
      "has none; 4 the report could not be built or moved into place (NAME.QRY then\n"
      "holds the listing as the command wrote it), or NPRINT failed; 5 the report\n"
      "was built, but its run could not be kept in HISTORY.DAT; html and metrics\n"
      "exit 4 when FILE could not be written (it is then left as it was); print\n"
      "exits 6 when the job was queued but had not printed yet when NPRINT stopped\n"
      "waiting (it goes on: see lpstat); run exits 7 when SIGINT, SIGTERM or SIGHUP\n"
      "ended it (the query's command with it; nothing kept, NAME.QRY as it was).\n"
      "ndir exits as NDIR does.\n";
  return out;
}

int usage_error(const std::string& problem) {
  say(problem);
  std::fputs("Try 'talven --help'\n", stderr);
  return kExitUsage;
}

namespace {

// Takes the command line apart by the tables. Returns "" or the fault, as its one-line message.
std::string parse(const std::vector<std::string>& args, Parsed& out) {
  const CommandSpec* command = nullptr;
  bool options_ended = false;
  // An option found: its value taken from the rest of the word or the next argument.
  std::vector<std::pair<const OptionSpec*, std::string>> given;  // each option as it was written
  auto take = [&](const OptionSpec& o, const std::string& shown, const std::string* joined, size_t& i) -> std::string {
    given.emplace_back(&o, shown);
    if (!o.value) {
      if (joined) return "option " + shown + " takes no value";
      out.options[std::string(o.name)] = "";
      return "";
    }
    if (joined) {
      out.options[std::string(o.name)] = *joined;
      return "";
    }
    if (i + 1 >= args.size()) return "option " + shown + " needs a value (" + o.value + ")";
    out.options[std::string(o.name)] = args[++i];
    return "";
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (command && command->passes_through) {
      out.operands.push_back(a);
      continue;
    }
    if (!options_ended && a == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && a.size() > 2 && a.compare(0, 2, "--") == 0) {
      const size_t eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const OptionSpec* o = find_option(name);
      if (!o) return "unknown option: " + a.substr(0, eq);
      const std::string joined = eq == std::string::npos ? "" : a.substr(eq + 1);
      if (std::string fault = take(*o, "--" + name, eq == std::string::npos ? nullptr : &joined, i); !fault.empty())
        return fault;
      continue;
    }
    if (!options_ended && a.size() > 1 && a[0] == '-') {
      // Short options, one or more in a word (-hV); a value is the rest of the word or the
      // next argument (-C DIR, -CDIR).
      for (size_t k = 1; k < a.size(); ++k) {
        const OptionSpec* o = find_letter(a[k]);
        if (!o) return "unknown option: -" + std::string(1, a[k]);
        const std::string shown = "-" + std::string(1, a[k]);
        if (o->value && k + 1 < a.size()) {
          const std::string joined = a.substr(k + 1);
          if (std::string fault = take(*o, shown, &joined, i); !fault.empty()) return fault;
          break;
        }
        if (std::string fault = take(*o, shown, nullptr, i); !fault.empty()) return fault;
      }
      continue;
    }
    if (!command && out.verb.empty() && !out.has("version")) {
      command = find_command(a);
      if (!command) return "unknown command: " + a;
      out.verb = a;
      continue;
    }
    out.operands.push_back(a);
  }
  if (out.has("help")) return "";
  // The options of a command belong to it, wherever they stand.
  for (const auto& [o, shown] : given) {
    if (std::find(std::begin(kGlobalOptions), std::end(kGlobalOptions), o->name) != std::end(kGlobalOptions))
      continue;
    if (!command) return "option " + shown + " belongs to a command, and none is given";
    if (std::find(command->options.begin(), command->options.end(), o->name) == command->options.end())
      return std::string(command->verb) + " takes no option " + shown;
  }
  if (out.has("version")) {
    if (!out.verb.empty()) return "unexpected argument: " + out.verb;
    if (!out.operands.empty()) return "unexpected argument: " + out.operands.front();
    return "";
  }
  if (!command) return "";
  if (out.operands.size() < command->least) {
    return std::string(command->verb) + " needs " + command->needs;
  }
  if (out.operands.size() > command->most) return "unexpected argument: " + out.operands[command->most];
  return "";
}

}  // namespace

int command_line(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  Parsed p;
  if (const std::string fault = parse(args, p); !fault.empty()) return usage_error(fault);
  if (p.has("help")) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (p.has("version")) {
    std::printf("talven %s\n", TALVEN_VERSION);
    return 0;
  }
  if (p.has("directory")) {
    const std::string& dir = p.value("directory");
    if (dir.empty() || ::chdir(dir.c_str()) != 0) {
      say("cannot use ", dir + " as the data directory: " + std::strerror(dir.empty() ? ENOENT : errno));
      return kExitNoDataFiles;
    }
  }
  const CommandSpec* command = find_command(p.verb);
  if (!command) return -1;  // the interactive program, in the data directory given

  // From here on no one sees the screen: stop boxes go to standard error and end the program.
  platform::install_termination_handlers();
  scr::set_stop_sink([](std::string_view message) {
    say(std::string(message), platform::access_fault_note(std::string(message)));
    return false;
  });
  // Nothing reads the terminal: NPRINT and the query's command get no keys to wait for.
  if (const int null_in = ::open("/dev/null", O_RDONLY); null_in >= 0) {
    ::dup2(null_in, STDIN_FILENO);
    ::close(null_in);
  }
  // A name in TALVEN.INI that is no setting changes nothing, and is named.
  if (const std::string notice = platform::unknown_settings_notice(); !notice.empty()) say(notice);
  set_opening_creates(!command->only_reads);
  const int rc = command->handler(p);
  set_opening_creates(true);
  scr::set_stop_sink(nullptr);
  data::QUERY().close();
  data::PRINTERS().close();
  return rc;
}

}  // namespace talven
