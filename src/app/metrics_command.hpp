// "talven metrics": the newest run of every saved query in the Prometheus text exposition
// format, for node_exporter's textfile collector and the graphs of the admin's monitoring.
#pragma once
#include <string>

namespace talven {

// The metrics text of the newest kept run of every query in QUERY (key order; a query without
// runs has no samples), each metric with its "# HELP" and "# TYPE" lines, all gauges:
//   talven_run_timestamp_seconds{query}   when the run's report was in place (UTC seconds)
//   talven_run_files{query}               file lines of NDIR's layout
//   talven_run_bytes{query}               their total bytes
//   talven_run_unusual_lines{query}       the report's unusual lines
//   talven_run_listing_lines{query}       the listing's lines
//   talven_owner_files{query,owner}       per owner of the run: files
//   talven_owner_bytes{query,owner}       per owner of the run: bytes
// Label values are UTF-8 with "\", '"' and line feeds escaped as the format says.
// Sets *text and returns 0, or returns the HISTORY file's error code.
int metrics_text(std::string* text);

// Writes metrics_text to out ("" or "-": standard output; a file: whole or not at all, see
// write_whole), with the QUERY file open. Returns the exit code: 0 written; 3 HISTORY could not
// be read; 4 the file could not be written (messages on standard error).
int write_metrics(const std::string& out);

// A label value of the text format: '\' as "\\", '"' as "\"", a line feed as "\n".
std::string prometheus_label(const std::string& utf8);

}  // namespace talven
