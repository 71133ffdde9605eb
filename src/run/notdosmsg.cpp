/*
 * Shows a box with the query's name and its output file name, then waits for an answer. A hidden
 * field stands on either side of the pause field, so the field an event comes from tells the loop
 * which way the user moved. REQUEST_CODE is cleared just on the way out through the last one.
 */
#include "data/files.hpp"
#include "platform/screen.hpp"
#include "report/file_names.hpp"
#include "run/run.hpp"
#include "screen/window.hpp"
#include "shell/globals.hpp"

namespace talven {

using platform::attr;
using platform::Key;

void NOTDOSMSG() {
  constexpr uint8_t kWindow = attr(15, 4);
  scr::Window w(15, 50, kWindow);
  w.frame(scr::Window::Lines::Single, kWindow);
  w.text(2, 5, "Query Name '", kWindow);
  w.text(2, 32, "' produced a DOS", kWindow);
  w.text(3, 5, "file '", kWindow);
  w.text(3, 23, "'; which DOES NOT follow", kWindow);
  w.text(4, 5, "standard DOS file naming conventions.", kWindow);
  w.text(6, 5, "Please insure that the first eight", kWindow);
  w.text(7, 5, "characters of your Query conform to the", kWindow);
  w.text(8, 5, "DOS file naming convention as these 8", kWindow);
  w.text(9, 5, "characters are used as the first eight of", kWindow);
  w.text(10, 5, "the query output file produced by the", kWindow);
  w.text(11, 5, "NDIR command.", kWindow);
  const int first = w.hidden(3, 23);
  const int wait = w.pause(13, 10, "Strike ANY Key To Continue....", attr(14, 4));
  const int last = w.hidden(13, 40);
  w.display();
  // Fills the gap in the fixed text: 12 characters from column 5 end at 16, the name takes 17 to
  // 31, and the closing quote stands at 32.
  w.show(2, 17, 15, std::string_view(data::QUE().QUERYFIL, 15), kWindow);
  w.show(3, 11, 12, report::output_file_name_of_buffer(), kWindow);
  for (;;) {
    const scr::Event ev = w.accept_form();
    const Key k = ev.key.key;
    if (ev.leave()) return;
    if (ev.field == first) {
      if (k == Key::Esc) return;
      continue;  // Up: on to the pause field again
    }
    if (ev.field == wait) {
      if (k != Key::Enter && k != Key::CtrlEnter) {
        platform::Screen::get().beep();
        // Selected again, so that a refused key cannot carry the form on to last.
        w.select(wait);
      }
      continue;
    }
    if (ev.field == last) {
      REQUEST_CODE = 0;
      return;
    }
  }
}

}  // namespace talven
