#include "app/talven.hpp"

#include "data/files.hpp"
#include "platform/screen.hpp"
#include "platform/settings.hpp"
#include "queries/queries.hpp"
#include "screen/window.hpp"
#include "shell/g_openfiles.hpp"

namespace talven {

void TALVEN() {
  auto& screen = platform::Screen::get();
  screen.set_override(platform::attr(7, 0));
  scr::blank_screen(platform::attr(7, 0));
  // A name in TALVEN.INI that is no setting (a typo of DATABASE= would quietly mean the files
  // here) is told before any data file is opened: Esc ends the program, Enter goes on without it.
  if (const std::string notice = platform::unknown_settings_notice(); !notice.empty()) scr::stop_box(notice);
  if (!screen.quitting()) G_OPENFILES();
  screen.set_override(std::nullopt);
  if (!screen.quitting()) MAIN();
  data::QUERY().close();
  data::PRINTERS().close();
}

}  // namespace talven
