#include "platform/command.hpp"
#include "queries/queries.hpp"
#include "screen/full_screen.hpp"

namespace talven {

void QRYHLP() {
  scr::FullScreen help(scr::FullScreen::Blocks, platform::attr(1, 1));
  // The painted area in white on blue lies under the block frame, which covers it whole.
  const std::string command = std::string("BROWSE") + " NDIR.HLP";
  scr::run_outside_command([&] { platform::run_command(command); });
}

}  // namespace talven
