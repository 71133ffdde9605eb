#include <cerrno>
#include <cstdio>
#include <string>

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

  // The copy over the output file and the erase of TEMP.FIL in one step that cannot be cut
  // half way: the output file holds either the whole report or what it held before, even on a
  // full disk, and the move needs no room of its own.
  if (std::rename("TEMP.FIL", name.c_str()) == 0) {
    ++g_moved;
    return;
  }
  const int err = errno;
  if (err == ENOENT) return;
  platform::note_access_fault(name, err);  // no TEMP.FIL: the output file keeps what it held
  // The report is still whole in TEMP.FIL: keep it there and say so, rather than erase it.
  // Other stations need not wait while the box is up.
  report::release_report_lock();
  if (!s.quitting())
    scr::stop_box("Cannot Move TEMP.FIL to " + name + " - Error: " + report::status_from_errno(err).text +
                  "; the report is kept in TEMP.FIL");
}

}  // namespace talven
