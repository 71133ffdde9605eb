// The audit report: the report builder and the lines-per-page prompt.
#pragma once

namespace talven {

// Builds the "LAN Disk Audit Report" from the listing in OUTPUT_FILE for the query in the
// QUERY buffer, with LINES_PER_PAGE lines per page, and moves it into the output file
// (F_RENAME_TMP). Shows the progress window meanwhile. The first failure of a file operation
// stops the build with one stop box (the listing stays as it was; see build_report).
// ROW_COUNT holds the listing lines read and PAGE_LINE the page's line counter afterwards.
// Waits while another station builds a report in the same directory, saying so in the
// window; Esc gives that wait up (nothing built), a termination signal ends it and the program.
void O_SETUPFIL();
// Once the report is in its output file, O_SETUPFIL adds the run's summary to the run history
// (data::history_add); when that fails the report stays built and a stop box says so
// ("Cannot Write HISTORY.DAT - Error: <cause>; the report is built, its run is not kept"; a
// listing that could not be read whole for the summary: "Cannot Read <listing> - Error: ...",
// and no run is added). The error code of that add in the last O_SETUPFIL (90 for the reading):
// 0 when the run was kept or no report was built.
int history_error();

// Asks for the lines per report page (59 each time) into LINES_PER_PAGE; REQUEST_CODE 0
// when completed. The window's last key tells how it was left (Esc: abandoned).
void GETLINES();

}  // namespace talven
