/*
 * Collects the newest run of each saved query and prints it as gauge samples in Prometheus text.
 * metrics_text first walks QUERY and loads the runs, then builds the text from a fixed table of
 * metrics; write_metrics turns its outcome into a message and an exit code. The walk needs QUERY
 * open and overwrites the record buffer that QUE() shares with the rest of the program. Nothing is
 * written unless all runs could be read.
 */
#include "app/metrics_command.hpp"

#include <cstdio>
#include <vector>

#include "app/command_output.hpp"
#include "app/output_file.hpp"
#include "data/files.hpp"
#include "data/history.hpp"
#include "platform/cp437.hpp"
#include "shell/globals.hpp"
#include "store/keyed_error.hpp"

namespace talven {

namespace {

struct Metric {
  const char* name;
  const char* help;
  bool per_owner;
};

// The order counts: metrics_text picks the value of the first five entries by their index, 0 for
// the time up to 4 for the listing lines. A new entry that is not per owner needs its own branch
// there, or it would report line_count.
constexpr Metric kMetrics[] = {
    {"talven_run_timestamp_seconds", "When the newest run of the query had its report in place, in seconds since 1970-01-01 UTC.", false},
    {"talven_run_files", "Files in the listing of the newest run of the query.", false},
    {"talven_run_bytes", "Total bytes of the files in the listing of the newest run of the query.", false},
    {"talven_run_unusual_lines", "Unusual lines (files above 2000000 bytes) in the report of the newest run of the query.", false},
    {"talven_run_listing_lines", "Lines of the listing of the newest run of the query.", false},
    {"talven_owner_files", "Files of the owner in the listing of the newest run of the query.", true},
    {"talven_owner_bytes", "Total bytes of the owner's files in the listing of the newest run of the query.", true},
};

}  // namespace

std::string prometheus_label(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  // Going byte by byte is enough for UTF-8, as the bytes of its longer characters are all 0x80 or
  // above. Example: a\b becomes a\\b.
  for (char c : utf8) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

int metrics_text(std::string* text) {
  // The newest run of every query, whole.
  std::vector<data::HistoryRun> newest;
  platform::KeyedFile& q = data::QUERY();
  q.set();
  while (q.next()) {
    const std::string query(trim_right(std::string_view(data::QUE().QUERYFIL, 15)));
    std::vector<data::HistoryRun> runs;
    // Either error return leaves *text untouched, so a caller gets the samples of all queries or
    // none.
    if (int rc = data::history_runs(query, &runs); rc != 0) return rc;
    if (runs.empty()) continue;
    data::HistoryRun run;
    if (int rc = data::history_run(query, runs.front().id, &run); rc != 0) return rc;
    run.query = query;
    newest.push_back(std::move(run));
  }
  std::string out;
  // Metrics outside, runs inside: the format wants the samples of one metric together under its
  // HELP and TYPE lines.
  for (size_t m = 0; m < std::size(kMetrics); ++m) {
    const Metric& metric = kMetrics[m];
    out += std::string("# HELP ") + metric.name + " " + metric.help + "\n";
    out += std::string("# TYPE ") + metric.name + " gauge\n";
    for (const data::HistoryRun& run : newest) {
      const std::string query = "query=\"" + prometheus_label(platform::cp437_to_utf8(run.query)) + "\"";
      if (!metric.per_owner) {
        const long long value = m == 0 ? run.when : m == 1 ? run.file_count : m == 2 ? run.total_bytes
                                : m == 3 ? run.unusual_count : run.line_count;
        out += std::string(metric.name) + "{" + query + "} " + std::to_string(value) + "\n";
        continue;
      }
      // Here the metric's name decides, not its index: talven_owner_files gives files, any other
      // per-owner metric bytes. A run without owners adds no sample.
      for (const data::OwnerTotal& o : run.owners)
        out += std::string(metric.name) + "{" + query + ",owner=\"" +
               prometheus_label(platform::cp437_to_utf8(o.owner)) + "\"} " +
               std::to_string(metric.name == std::string("talven_owner_files") ? o.files : o.bytes) + "\n";
    }
  }
  *text = std::move(out);
  return 0;
}

int write_metrics(const std::string& out) {
  std::string text;
  if (int rc = metrics_text(&text); rc != 0) {
    std::fprintf(stderr, "talven: Cannot Read %s - Error: %s\n", data::history_file_name().c_str(),
                 platform::error_text(rc));
    return kExitNoDataFiles;
  }
  if (const std::string err = write_whole(out, text); !err.empty()) {
    std::fprintf(stderr, "talven: cannot write %s: %s\n", out.empty() ? "standard output" : out.c_str(), err.c_str());
    return kExitNotBuilt;
  }
  return kExitBuilt;
}

}  // namespace talven
