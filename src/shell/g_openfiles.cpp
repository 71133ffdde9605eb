#include <filesystem>
#include <string>

#include "data/files.hpp"
#include "platform/cp437.hpp"
#include "platform/screen.hpp"
#include "store/store_choice.hpp"
#include "screen/window.hpp"
#include "shell/g_openfiles.hpp"
#include "shell/globals.hpp"

namespace talven {

using platform::attr;
using platform::KeyedFile;
using platform::Screen;

namespace {

constexpr uint8_t kNormal = attr(7, 0);   // light grey on black
constexpr uint8_t kReverse = attr(0, 7);  // black on light grey

// A stop: the box comes back after Enter, so the only way on is to end the program. line: the
// same for standard error.
void stop(const std::string& message, const std::string& line) {
  while (scr::stop_box(message, line)) {
  }
}

// The file as a line on standard error names it: its full path in the data directory (the
// current directory); on the server, where it is no file of the directory, its name.
std::string full_path(const std::string& name) {
  if (platform::chosen_store().server) return name;
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::current_path(ec);
  return ec ? name : platform::utf8_to_cp437((dir / name).string());  // the line is in the code page
}

// The screen's colours: while the program-wide override is in force (during start-up), the
// override is what "the colours" are.
void set_colours(uint8_t colour) {
  if (Screen::get().override_colour()) Screen::get().set_override(colour);
}

}  // namespace

namespace {
bool g_creates = true;
std::string g_missing;
}  // namespace

void set_opening_creates(bool creates) {
  g_creates = creates;
  g_missing.clear();
}
const std::string& missing_data_file() { return g_missing; }

void G_OPENFILES() {
  KeyedFile::set_stale_mark_limit(120);
  G_OPENFILES2(data::QUERY());
  if (!Screen::get().quitting()) G_OPENFILES2(data::PRINTERS());
  KeyedFile::set_stale_mark_limit(0);
  scr::blank_screen(kNormal);
}

void G_OPENFILES2(KeyedFile& file) {
  char FILENAME[64];
  set_text(FILENAME, file.layout().dos_name);
  const std::string full = text_of(FILENAME);  // the name with its blanks, 64 characters
  const std::string name(trim_right(full));
  // The box shows the name in its 64 characters; the line on standard error names the path.
  auto fail = [&](const std::string& what) {
    stop(what + full + " - Error: " + file.errtext(), what + full_path(name) + " - Error: " + file.errtext());
  };
  auto share_failed = [&] { fail("Cannot Share "); };

  scr::status_line("SHARING FILE: " + name, kNormal);
  if (file.share()) return;

  switch (file.errcode()) {
    case platform::kKeysMustBeRebuilt:
      set_colours(kReverse);
      scr::status_line("REBUILDING KEY FILES FOR " + name, kReverse);
      file.close();
      file.open();
      if (file.errcode() == platform::kNoError || file.errcode() == platform::kKeysMustBeRebuilt) {
        if (!file.build()) {
          fail("Cannot Build ");
          return;
        }
      } else {
        share_failed();
        return;
      }
      set_colours(kNormal);
      scr::status_line("", kNormal);
      file.close();
      if (!file.share()) {
        share_failed();
        return;
      }
      set_colours(kNormal);
      scr::status_line("", kNormal);
      return;
    case platform::kMemoFileNotFound:
      stop("Cannot Open Memo File for " + full + file.errtext(),
           "Cannot Open Memo File for " + full_path(name) + " " + file.errtext());
      return;
    case platform::kFileNotFound:
      if (!g_creates) {  // a command that only reads: nothing is made
        g_missing = name;
        Screen::get().request_quit();
        return;
      }
      if (!file.create()) {
        fail("Cannot Create ");
        return;
      }
      file.close();
      if (!file.share()) share_failed();
      return;
    default:
      share_failed();
      return;
  }
}


}  // namespace talven
