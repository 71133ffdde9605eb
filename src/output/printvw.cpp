#include "output/output.hpp"
#include "platform/screen.hpp"
#include "screen/window.hpp"
#include "shell/globals.hpp"

namespace talven {

using platform::attr;
using platform::Key;

// Asks "PRINT OR VIEW:" for the query in the QUERY buffer and hands over to BROWSEQRY (V) or
// PRINTQRY (P); after either it asks again, with the last answer highlighted, until A, Esc or
// Ctrl+Esc. The answer stays in OUTPUT_CHOICE across calls. Sets REQUEST_CODE to 2 before it
// acts on an answer.
void PRINTVW() {
  constexpr uint8_t kWindow = attr(15, 6);  // white on brown
  constexpr uint8_t kAnswer = attr(0, 6);   // black on brown
  scr::Window w(5, 50, kWindow, 6, 16);
  w.frame(scr::Window::Lines::Single, kWindow);
  w.text(3, 7, "PRINT OR VIEW:", kWindow);
  w.text(3, 24, "(", kWindow);
  w.text(3, 26, ")iew (", kWindow);
  w.text(3, 33, ")rint (", kWindow);
  w.text(3, 41, ")bort", kWindow);
  const int first = w.hidden(3, 46);
  const int answer = w.choice(3, 22, OUTPUT_CHOICE, kAnswer,
                              {{3, 25, "V", kWindow}, {3, 32, "P", kWindow}, {3, 40, "A", kWindow}});
  const int last = w.hidden(3, 41);
  platform::Screen::get().hide_cursor();
  w.display();

  for (;;) {
    const scr::Event ev = w.accept_form();
    const Key k = ev.key.key;
    if (ev.leave()) return;
    if (ev.field == first) {
      if (k == Key::Esc) return;
      continue;  // Up: straight back to the answer
    }
    if (ev.field != last) continue;
    REQUEST_CODE = 2;
    switch (OUTPUT_CHOICE[0]) {
      case 'A': return;
      case 'P': PRINTQRY(); break;
      case 'V': BROWSEQRY(); break;
      default: break;
    }
    w.select(answer);
  }
}

}  // namespace talven
