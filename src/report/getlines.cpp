/*
 * Asks for the lines per page in a small window, with the number entry between two hidden fields
 * that catch moves out of it. Reaching the last one sets REQUEST_CODE to 0; the other exits leave
 * it as it was.
 */
#include <string>

#include "platform/screen.hpp"
#include "report/report.hpp"
#include "screen/window.hpp"
#include "shell/globals.hpp"

namespace talven {

using platform::attr;
using platform::Key;

void GETLINES() {
  constexpr uint8_t kWindow = attr(15, 0);
  constexpr uint8_t kFrame = attr(0, 7);
  scr::Window w(6, 50, kWindow);
  platform::Screen::get().hide_cursor();
  w.frame(scr::Window::Lines::Single, kFrame);
  w.text(3, 4, "Please Enter Lines Per Page For Output", kFrame);
  w.text(4, 4, "File:", kFrame);
  const int first = w.hidden(4, 9);
  w.number(4, 10, 2, &LINES_PER_PAGE, kWindow);
  const int last = w.hidden(4, 12);

  LINES_PER_PAGE = 59;  // each run starts again from 59
  w.display();
  for (;;) {
    const scr::Event ev = w.accept_form();
    const Key k = ev.key.key;
    if (ev.leave()) return;
    // Other keys that land on the first hidden field only go round the loop again.
    if (ev.field == first && k == Key::Esc) return;
    if (ev.field == last) {
      REQUEST_CODE = 0;
      return;
    }
  }
}

}  // namespace talven
