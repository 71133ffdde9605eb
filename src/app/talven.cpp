#include "app/talven.hpp"

#include "data/files.hpp"
#include "platform/screen.hpp"
#include "queries/queries.hpp"
#include "screen/window.hpp"
#include "shell/g_openfiles.hpp"

namespace talven {

void TALVEN() {
  auto& screen = platform::Screen::get();
  screen.set_override(platform::attr(7, 0));
  scr::blank_screen(platform::attr(7, 0));
  G_OPENFILES();
  screen.set_override(std::nullopt);
  if (!screen.quitting()) MAIN();
  data::QUERY().close();
  data::PRINTERS().close();
}

}  // namespace talven
