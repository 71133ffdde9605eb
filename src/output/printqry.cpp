#include "data/files.hpp"
#include "output/output.hpp"
#include "platform/screen.hpp"
#include "printers/printers.hpp"
#include "screen/window.hpp"
#include "shell/globals.hpp"

namespace talven {

using platform::attr;
using platform::Key;

// Asks for the printer, editing PRI:PRINTERNAM in place. A name found by PRI:PRINTER_KEY (case
// ignored) is replaced by the stored record and printed on at once; any other name, a blank one
// included, opens PRINTERLIST as a look-up, and a printer chosen there is printed on at once.
// The window stays open for another print until Esc or Ctrl+Esc. REQUEST_CODE is 2 after a
// print; the look-up's 4 is undone after it.
void PRINTQRY() {
  constexpr uint8_t kWindow = attr(15, 1);  // white on blue
  platform::KeyedFile& P = data::PRINTERS();
  scr::Window w(7, 35, kWindow);
  w.frame(scr::Window::Lines::Single, kWindow);
  w.text(5, 1, "\xc3" + std::string(33, '\xc4') + "\xb4", kWindow);  // the separator
  w.text(2, 3, "Select Printer: ", kWindow);
  w.text(3, 3, "(An Invalid entry will invoke", kWindow);
  w.text(4, 4, "a lookup)", kWindow);
  w.text(6, 2, "ENTER - Continue   ESC - Abort", kWindow);
  const int first = w.hidden(6, 32);
  const int printer = w.entry(2, 19, 15, data::PRI().PRINTERNAM, kWindow, scr::kLeftJustify);
  const int last = w.hidden(2, 34);
  platform::Screen::get().hide_cursor();
  w.display();

  for (;;) {
    const scr::Event ev = w.accept_form();
    const Key k = ev.key.key;
    if (ev.leave()) return;
    if (ev.field == first) {
      if (k == Key::Esc) return;
      continue;
    }
    if (ev.field == printer) {
      // Found: the buffer now holds the name as stored; on to the hidden last field.
      if (P.get_key()) continue;
      const int16_t saved = REQUEST_CODE;
      REQUEST_CODE = 4;
      PRINTERLIST();
      if (REQUEST_CODE != 0) {
        w.select(printer);  // abandoned: the list left the buffer blank
      } else {
        w.display(printer);  // chosen: printed on at once
      }
      REQUEST_CODE = saved;
      continue;
    }
    if (ev.field == last) {
      REQUEST_CODE = 2;
      PRINTFRM();
      w.select(printer);
    }
  }
}

}  // namespace talven
