#include <filesystem>
#include <string>
#include <system_error>

#include "data/files.hpp"
#include "platform/command.hpp"
#include "platform/screen.hpp"
#include "report/file_names.hpp"
#include "run/run.hpp"
#include "screen/full_screen.hpp"

namespace talven {

void F_RENAME_TMP() {
  auto& s = platform::Screen::get();
  // A plain blue screen while the commands run: the single-line frame is blue on blue.
  scr::FullScreen screen(scr::FullScreen::Lines, platform::attr(15, 1));
  const std::string name = report::output_file_name_of_buffer();

  int copied = 0;
  scr::run_outside_command([&] { copied = platform::run_command("COPY TEMP.FIL " + name); });
  if (copied != 0) {
    std::error_code ec;
    const bool report_there = std::filesystem::is_regular_file("TEMP.FIL", ec);
    if (report_there) {
      // The report is still only in TEMP.FIL: keep it there and say so, rather than erase it.
      if (!s.quitting()) scr::stop_box("Error: report kept in TEMP.FIL, copy to " + name + " failed");
      return;
    }
    // No TEMP.FIL at all: the output file keeps what it held; the erase below finds nothing.
  }
  scr::run_outside_command([&] { platform::run_command("ERASE TEMP.FIL"); });
}

}  // namespace talven
