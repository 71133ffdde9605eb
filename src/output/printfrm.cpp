#include "data/files.hpp"
#include "output/output.hpp"
#include "platform/command.hpp"
#include "report/file_names.hpp"
#include "screen/full_screen.hpp"
#include "shell/globals.hpp"

namespace talven {

// Prints the query's output file with NPRINT <file> Q=<printer>, the printer being the one in
// the PRINTERS buffer, under a full-screen window that brings the screen back afterwards.
// Checks nothing: NPRINT reports its own failures. REQUEST_CODE is not changed.
void PRINTFRM() {
  scr::FullScreen printing(scr::FullScreen::Blocks);
  const std::vector<std::string> command = nprint_command();
  scr::run_outside_command([&] { platform::run_program(command); });
}

std::vector<std::string> nprint_command() {
  // The printer name comes from a file every station may edit: it is passed whole as one
  // argument, inner blanks and all, and never read by a shell. Only the padding goes.
  return {"NPRINT", report::output_file_name_of_buffer(),
          "Q=" + std::string(trim_right(std::string_view(data::PRI().PRINTERNAM, 15)))};
}

}  // namespace talven
