#include "data/files.hpp"
#include "platform/screen.hpp"
#include "screen/window.hpp"
#include "shell/globals.hpp"
#include "shell/talven.hpp"

namespace talven {

using platform::attr;
using platform::KeyedFile;
using platform::Screen;

namespace {

constexpr uint8_t kNormal = attr(7, 0);   // light grey on black
constexpr uint8_t kReverse = attr(0, 7);  // black on light grey

// A stop: the box comes back after Enter, so the only way on is to end the program.
void stop(const std::string& message) {
  while (scr::stop_box(message)) {
  }
}

// The screen's colours: while the program-wide override is in force (during start-up), the
// override is what "the colours" are.
void set_colours(uint8_t colour) {
  if (Screen::get().override_colour()) Screen::get().set_override(colour);
}

}  // namespace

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
  auto share_failed = [&] { stop("Cannot Share " + full + " - Error: " + file.errtext()); };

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
          stop("Cannot Build " + full + " - Error: " + file.errtext());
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
      stop("Cannot Open Memo File for " + full + file.errtext());
      return;
    case platform::kFileNotFound:
      if (!file.create()) {
        stop("Cannot Create " + full + " - Error: " + file.errtext());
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
