// The audit report: the report builder and the lines-per-page prompt.
#pragma once

namespace talven {

// Builds the "LAN Disk Audit Report" from the listing in OUTPUT_FILE for the query in the
// QUERY buffer, with LINES_PER_PAGE lines per page, and moves it into the output file.
void O_SETUPFIL();

// Asks for the lines per report page (59 each time) into LINES_PER_PAGE; REQUEST_CODE 0
// when completed. The window's last key tells how it was left (Esc: abandoned).
void GETLINES();

}  // namespace talven
