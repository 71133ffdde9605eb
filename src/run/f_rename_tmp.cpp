#include <cerrno>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "data/files.hpp"
#include "platform/released_files.hpp"
#include "platform/screen.hpp"
#include "platform/system.hpp"
#include "report/file_names.hpp"
#include "report/report_builder.hpp"
#include "report/textfile.hpp"
#include "run/run.hpp"
#include "screen/full_screen.hpp"

namespace talven {

namespace {
int g_moved = 0;
}  // namespace

int reports_moved() { return g_moved; }

void F_RENAME_TMP() {
  auto& s = platform::Screen::get();
  // A plain blue screen while the report is moved: the single-line frame is blue on blue.
  scr::FullScreen screen(scr::FullScreen::Lines, platform::attr(15, 1));
  const std::string name = report::output_file_name_of_buffer();
  const RunUnderWay* run = run_under_way();
  const std::string report = run != nullptr ? run->report_file : "TEMP.FIL";

  // The copy over the output file and the erase of the work file in one step that cannot be
  // cut half way: the output file holds either the whole report or what it held before, even
  // on a full disk, and the move needs no room of its own.
  // A run's section goes into place first, so that a report in place always has its own
  // section beside it.
  std::string moving = report, onto = name;
  int err = 0;
  if (run != nullptr) {
    const std::string section = report::unusual_file_name(std::string_view(data::QUE().QUERYFIL, 15));
    if (const int e = platform::rename_releasing(run->unusual_file, section); e != 0 && e != ENOENT) {
      err = e;
      moving = run->unusual_file;
      onto = section;
    }
  }
  if (err == 0) {
    // What the output file held (the last report, or a listing) is freed beside what follows.
    err = platform::rename_releasing(report, name);
    if (err == 0) {
      ++g_moved;
      return;
    }
    if (err == ENOENT) return;  // no report: the output file keeps what it held
  }
  platform::note_access_fault(onto, err);
  // The report is still whole in its file: keep it there and say so, rather than erase it.
  // Other stations need not wait while the box is up.
  report::release_report_lock();
  if (!s.quitting())
    scr::stop_box("Cannot Move " + moving + " to " + onto + " - Error: " + report::status_from_errno(err).text +
                  "; the report is kept in " + report);
}

}  // namespace talven
