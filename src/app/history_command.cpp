/*
 * Prints the kept runs of one query, or the big files or owners of a single run set against the
 * run before it. The query is the one in the shared QUERY buffer, so its record must be loaded
 * before print_history is called. print_history settles the run number, reads that run and its
 * predecessor, and forms the whole output in one string that is written only after the last read
 * has succeeded. Messages go to standard error, which keeps piped JSON and CSV free of them.
 */
#include "app/history_command.hpp"

#include <cstdio>
#include <filesystem>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/command_output.hpp"
#include "data/files.hpp"
#include "data/history.hpp"
#include "platform/cp437.hpp"
#include "report/report_builder.hpp"
#include "shell/globals.hpp"
#include "store/keyed_error.hpp"

namespace talven {

namespace {

// Length of the bar of the run with the largest total; the other bars are scaled to it.
constexpr int kBarWidth = 20;
const char* const kBlock = "\xe2\x96\x88";  // the full block of code page 437 (219)

// Expects code page 437, since it converts the whole message. Text that is already UTF-8 has to be
// turned back first, as history_failed does with its path.
void say(const std::string& text) {
  std::fputs(("talven: " + platform::cp437_to_utf8(text) + "\n").c_str(), stderr);
}

std::string utf8(const std::string& cp437) { return platform::cp437_to_utf8(cp437); }

// Local date and time "2026-12-22 08:52".
std::string local_time(int64_t when) {
  const std::time_t t = std::time_t(when);
  std::tm tm{};
  // Sixteen dashes, as wide as a real date and time, stay in place when localtime_r cannot convert
  // the value.
  char buf[32] = "----------------";
  if (localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// UTC for scripts "2026-12-22T08:52:10Z".
std::string utc_time(int64_t when) {
  const std::time_t t = std::time_t(when);
  std::tm tm{};
  // Stays empty when gmtime_r fails, so the JSON then has an empty "time" beside the raw number in
  // "when".
  char buf[32] = "";
  if (gmtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string count(long long n) { return report::with_separators(n); }

// The sign is set by hand and the magnitude alone gets separators; zero carries no sign.
std::string signed_count(long long n) {
  if (n == 0) return "0";
  return (n > 0 ? "+" : "-") + report::with_separators(n > 0 ? n : -n);
}

// A table of UTF-8 cells, printed in columns as wide as their widest cell (in characters),
// the first row being the heading line.
class Table {
 public:
  // right: for each column, whether it is right-aligned (numbers).
  explicit Table(std::vector<bool> right) : right_(std::move(right)) {}
  // A row may have fewer cells than there are columns but not more: width and right_ are indexed
  // by the cell's position without a check.
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  // Goes over the rows twice, because the first line cannot be padded before the widest cell of
  // the last one is known.
  std::string text() const {
    std::vector<size_t> width(right_.size(), 0);
    for (const auto& r : rows_)
      for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], chars(r[i]));
    std::string out;
    for (const auto& r : rows_) {
      std::string line;
      for (size_t i = 0; i < r.size(); ++i) {
        const std::string pad(width[i] - chars(r[i]), ' ');
        if (i > 0) line += "  ";
        // Padding goes before a number and after a text. The last cell of a row gets none after
        // it, and blanks left by empty cells at the end are stripped below.
        line += right_[i] ? pad + r[i] : r[i] + (i + 1 < r.size() ? pad : "");
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
    return out;
  }

 private:
  static size_t chars(const std::string& s) {
    size_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so the three-byte
    // block of the bars counts as one character and the columns stay in line.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;
};

// A big file's directory and name in the code page's glyphs.
std::string path_of(const data::BigFile& f) {
  // Without a directory the name stands alone. A directory that already ends in a slash gets no
  // second one: "/" and "core" give "/core".
  if (f.directory.empty()) return data::shown_text(f.name);
  return data::shown_text(f.directory.back() == '/' ? f.directory + f.name : f.directory + "/" + f.name);
}

const char* kind_name(data::BigFileChange::Kind k) {
  switch (k) {
    case data::BigFileChange::Kind::New: return "new";
    case data::BigFileChange::Kind::Grown: return "grown";
    case data::BigFileChange::Kind::Gone: return "gone";
  }
  return "";
}

// UTC for spreadsheets "2026-12-22 08:52:10".
std::string csv_time(int64_t when) {
  const std::time_t t = std::time_t(when);
  std::tm tm{};
  char buf[32] = "";
  if (gmtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// One CSV record of fields already formed, with its CR LF.
std::string csv_row(std::initializer_list<std::string> fields) {
  std::string out;
  bool first = true;
  for (const std::string& f : fields) {
    // A flag rather than a test for an empty out: after an empty first field out is still empty,
    // and its comma would be lost.
    if (!first) out += ',';
    out += f;
    first = false;
  }
  return out + "\r\n";
}

// Plain digits, because csv_row does not quote and a thousands separator could split the number
// into two fields.
std::string csv_number(long long n) { return std::to_string(n); }

int history_failed(int rc) {
  // The file by its full path in the data directory (on the server: its name).
  std::string file = data::history_file_name();
  std::error_code ec;
  // A name with a dot is taken for a local file and shown with its directory. If the current
  // directory cannot be found, the bare name is shown.
  if (file.find('.') != std::string::npos)
    if (const auto dir = std::filesystem::current_path(ec); !ec) file = platform::utf8_to_cp437((dir / file).string());
  say("Cannot Read " + file + " - Error: " + data::history_error_text(rc));
  return kExitNoDataFiles;
}

// Having no runs is not an error here: JSON gives an empty list, CSV its heading row, text a
// sentence, and the exit code is still 0.
int print_runs(const std::string& query, HistoryFormat format) {
  const bool json = format == HistoryFormat::Json;
  std::vector<data::HistoryRun> runs;
  if (int rc = data::history_runs(query, &runs); rc != 0) return history_failed(rc);
  std::string out;
  if (json) {
    out = "[";
    for (size_t i = 0; i < runs.size(); ++i) {
      const data::HistoryRun& r = runs[i];
      // The comma stands before each object but the first, so none is left over before the closing
      // bracket.
      out += std::string(i == 0 ? "\n" : ",\n") + "  {\"run\": " + std::to_string(r.id) +
             ", \"when\": " + std::to_string(r.when) + ", \"time\": " + json_string(utc_time(r.when)) +
             ", \"station\": " + json_string(utf8(r.station)) +
             ", \"lines_per_page\": " + std::to_string(r.lines_per_page) +
             ", \"lines\": " + std::to_string(r.line_count) + ", \"files\": " + std::to_string(r.file_count) +
             ", \"bytes\": " + std::to_string(r.total_bytes) +
             ", \"unusual\": " + std::to_string(r.unusual_count) + "}";
    }
    out += runs.empty() ? "]\n" : "\n]\n";
  } else if (format == HistoryFormat::Csv) {
    out = csv_row({"run", "time_utc", "station", "lines_per_page", "lines", "files", "bytes", "unusual"});
    for (const data::HistoryRun& r : runs)
      out += csv_row({csv_number(r.id), csv_time(r.when), csv_text(utf8(r.station)), csv_number(r.lines_per_page),
                      csv_number(r.line_count), csv_number(r.file_count), csv_number(r.total_bytes),
                      csv_number(r.unusual_count)});
  } else if (runs.empty()) {
    out = "No runs of " + utf8(query) + " are kept yet.\n";
  } else {
    long long largest = 0;
    for (const auto& r : runs) largest = std::max(largest, r.total_bytes);
    Table t({true, false, true, true, true, true, true, false, false});
    t.row({"RUN", "DATE AND TIME", "FILES", "TOTAL BYTES", "UNUSUAL", "LINES", "PAGE", "STATION", "GROWTH"});
    for (const auto& r : runs) {
      // Rounded up, so that a small run still shows one block. With a largest total of 1000, a
      // total of 501 gives (10020 + 999) / 1000 = 11 blocks and a total of 1 gives 1. If all
      // totals are zero there are no bars and no division.
      const int blocks = largest > 0 ? int((r.total_bytes * kBarWidth + largest - 1) / largest) : 0;
      std::string bar;
      for (int i = 0; i < blocks; ++i) bar += kBlock;
      t.row({std::to_string(r.id), local_time(r.when), count(r.file_count), count(r.total_bytes),
             count(r.unusual_count), count(r.line_count), std::to_string(r.lines_per_page), utf8(r.station), bar});
    }
    out = t.text();
  }
  std::fputs(out.c_str(), stdout);
  return kExitBuilt;
}

}  // namespace

std::string csv_text(const std::string& utf8) {
  std::string field = utf8;
  // The apostrophe goes in before the test for quoting, so that it ends up inside the quotes:
  // =A1,B1 becomes "'=A1,B1".
  if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@' ||
                         field[0] == '\t' || field[0] == '\r'))
    field.insert(0, 1, '\'');
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) {
    // A quote within a quoted field is doubled: 5" disk becomes "5"" disk".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

int print_history(HistoryTable table, int64_t id, HistoryFormat format) {
  // The field is read as a fixed 15 bytes, and the blanks that fill it up are cut off.
  const std::string query(trim_right(std::string_view(data::QUE().QUERYFIL, 15)));
  // The list of runs concerns no single run, so id is ignored for it.
  if (table == HistoryTable::History) return print_runs(query, format);
  const bool json = format == HistoryFormat::Json, csv = format == HistoryFormat::Csv;

  data::HistoryRun run, before;
  bool has_before = false;
  if (id == 0) {
    std::vector<data::HistoryRun> runs;
    if (int rc = data::history_runs(query, &runs); rc != 0) return history_failed(rc);
    if (runs.empty()) {
      say("no runs of " + query + " are kept");
      return kExitNoSuchQuery;
    }
    // Relies on history_runs giving the newest run first.
    id = runs.front().id;
  }
  if (int rc = data::history_run(query, id, &run); rc != 0) {
    // A run number that does not exist is the user's mistake and gives exit code 1; any other
    // error means the history could not be read and gives 3.
    if (rc != platform::kRecordNotFound) return history_failed(rc);
    say("no such run of " + query + ": " + std::to_string(id));
    return kExitNoSuchQuery;
  }
  if (int rc = data::history_previous(query, id, &before, &has_before); rc != 0) return history_failed(rc);
  // Null for the first kept run. prior points at the local before, so it is valid only within this
  // call.
  const data::HistoryRun* prior = has_before ? &before : nullptr;
  const std::string name = utf8(query);
  // Goes into the JSON without quotes, as a number or as the literal null.
  const std::string against = prior ? std::to_string(prior->id) : std::string("null");
  // The opening of both tables: in JSON up to the list named list; in text the line that says
  // which runs are compared (first_run: what it says when there is no run before).
  auto json_head = [&](const char* list) {
    // Leaves the object and its list open; each branch below closes them with "]}", also when the
    // list is empty.
    return "{\"query\": " + json_string(name) + ", \"run\": " + std::to_string(run.id) + ", \"before\": " + against +
           ", \"" + list + "\": [";
  };
  auto heading = [&](const char* first_run) {
    return name + ": run " + std::to_string(run.id) + " of " + local_time(run.when) +
           (prior ? " against run " + std::to_string(prior->id) + " of " + local_time(prior->when)
                  : std::string(first_run)) + "\n";
  };
  std::string out;

  if (table == HistoryTable::Changes) {
    const auto changes = data::big_file_changes(prior, run);
    if (json) {
      out = json_head("changes");
      for (size_t i = 0; i < changes.size(); ++i) {
        const auto& c = changes[i];
        // The kind is one of three fixed words and needs no escaping. The directory and name go
        // through exact_text, while the text table further down uses the glyph form of path_of.
        out += std::string(i == 0 ? "\n" : ",\n") + "  {\"kind\": \"" + kind_name(c.kind) +
               "\", \"directory\": " + json_string(data::exact_text(c.file.directory)) +
               ", \"name\": " + json_string(data::exact_text(c.file.name)) + ", \"size\": " + std::to_string(c.file.size) +
               ", \"before\": " + std::to_string(c.before) + ", \"change\": " + std::to_string(c.change) +
               ", \"owner\": " + json_string(utf8(c.file.owner)) + "}";
      }
      out += changes.empty() ? "]}\n" : "\n]}\n";
    } else if (csv) {
      out = csv_row({"kind", "directory", "name", "size", "before", "change", "owner"});
      for (const auto& c : changes)
        out += csv_row({kind_name(c.kind), csv_text(data::exact_text(c.file.directory)),
                        csv_text(data::exact_text(c.file.name)),
                        csv_number(c.file.size), csv_number(c.before), csv_number(c.change),
                        csv_text(utf8(c.file.owner))});
    } else {
      out = heading(", the first run kept: every big file is new");
      if (changes.empty()) {
        out += "No big file appeared, grew or went.\n";
      } else {
        Table t({false, true, true, true, false, false});
        t.row({"CHANGE", "BYTES", "BEFORE", "DIFFERENCE", "OWNER", "FILE"});
        // The text table shows "-" as the size of a gone file; JSON and CSV print the size field
        // as a number for each kind.
        for (const auto& c : changes)
          t.row({kind_name(c.kind), c.kind == data::BigFileChange::Kind::Gone ? std::string("-") : count(c.file.size),
                 count(c.before),
                 signed_count(c.change), utf8(c.file.owner), utf8(path_of(c.file))});
        out += t.text();
      }
    }
  } else {
    const auto owners = data::owner_changes(prior, run);
    if (json) {
      out = json_head("owners");
      for (size_t i = 0; i < owners.size(); ++i) {
        const auto& o = owners[i];
        out += std::string(i == 0 ? "\n" : ",\n") + "  {\"owner\": " + json_string(utf8(o.total.owner)) +
               ", \"files\": " + std::to_string(o.total.files) + ", \"bytes\": " + std::to_string(o.total.bytes) +
               ", \"files_change\": " + std::to_string(o.files_change) +
               ", \"bytes_change\": " + std::to_string(o.bytes_change) + ", \"new\": " + (o.is_new ? "true" : "false") +
               "}";
      }
      out += owners.empty() ? "]}\n" : "\n]}\n";
    } else if (csv) {
      // The last column, "gone", is worked out here from a file count of zero. The JSON has no
      // such key, so a script has to look at "files" instead.
      out = csv_row({"owner", "files", "bytes", "files_change", "bytes_change", "new", "gone"});
      for (const auto& o : owners)
        out += csv_row({csv_text(utf8(o.total.owner)), csv_number(o.total.files), csv_number(o.total.bytes),
                        csv_number(o.files_change), csv_number(o.bytes_change), o.is_new ? "true" : "false",
                        o.total.files == 0 ? "true" : "false"});
    } else {
      out = heading(", the first run kept");
      if (owners.empty()) {
        out += "No files in NDIR's layout in this run.\n";
      } else {
        Table t({false, true, true, true, true});
        t.row({"OWNER", "FILES", "BYTES", "FILES CHANGE", "BYTES CHANGE"});
        // An owner who was not in the run before has nothing to be compared with, so both change
        // columns say "new" instead of a number.
        for (const auto& o : owners)
          t.row({utf8(o.total.owner), count(o.total.files), count(o.total.bytes),
                 o.is_new ? "new" : signed_count(o.files_change), o.is_new ? "new" : signed_count(o.bytes_change)});
        out += t.text();
      }
    }
  }
  std::fputs(out.c_str(), stdout);
  return kExitBuilt;
}

}  // namespace talven
