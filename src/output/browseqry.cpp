#include "data/files.hpp"
#include "output/output.hpp"
#include "platform/command.hpp"
#include "report/file_names.hpp"
#include "screen/full_screen.hpp"

namespace talven {

// Shows the query's output file (first 8 characters of the name + ".QRY") with BROWSE under a
// full-screen window that brings the screen back afterwards. Checks nothing: a missing file is
// BROWSE's to report. REQUEST_CODE is not changed.
void BROWSEQRY() {
  scr::FullScreen view(scr::FullScreen::Lines);
  const std::string file = report::output_file_name_of_buffer();
  scr::run_outside_command([&] { platform::run_program({"BROWSE", file}); });
}

}  // namespace talven
