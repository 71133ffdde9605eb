#include <algorithm>

#include "data/files.hpp"
#include "platform/screen.hpp"
#include "printers/printers.hpp"
#include "screen/page_list.hpp"
#include "screen/window.hpp"
#include "shell/globals.hpp"

namespace talven {

using platform::attr;
using platform::Key;
using scr::PageEntry;
using scr::Window;

namespace {

constexpr uint8_t kWindow = attr(15, 4);  // white on red
constexpr uint8_t kFrame = attr(0, 4);    // black on red
constexpr int kPage = 8;

void draw(Window& w) {
  w.frame(Window::Lines::Single, kFrame);
  w.text(3, 1, "\xc3" + std::string(17, '\xc4') + "\xb4", kFrame);  // the separator
  w.text(2, 2, "  ", kWindow);
  w.text(2, 6, "Printers", kWindow);
}

}  // namespace

// The printer look-up (REQUEST_CODE 4 on entry; the typed name in the PRINTERS buffer). Opens
// at the first printer equal to or after the typed name, with the bar on the printer last read
// when it is on that page. Enter chooses: REQUEST_CODE 0 and the chosen record in the buffer.
// Every other way out leaves REQUEST_CODE as it came and the buffer blank. Ins, Ctrl+Enter and
// Del add, change and delete printers through UPPRTLST. Holds nothing itself.
void PRINTERLIST() {
  platform::KeyedFile& P = data::PRINTERS();
  const int16_t saved_request = REQUEST_CODE;
  Window w(12, 19, kWindow);
  draw(w);
  const int first = w.hidden(2, 14);
  const int second = w.hidden(2, 14);
  const int list = w.selector(4, 2, kPage, 17, kWindow);
  platform::Screen::get().hide_cursor();

  scr::PageList page(
      P, w, kPage, [](const char* rec) { return std::string(rec, 15); },
      [&w](int row, const PageEntry* e) {
        // The whole row of the list area, so that a scrolled-in row is clean.
        std::string cells = " " + (e ? e->shown.substr(0, 15) : std::string(15, ' ')) + " ";
        w.text(3 + row, 2, cells, kFrame);
      });
  w.set_bar(1);
  long records = 1;

  // Opening at the typed name; the bar goes to the printer last read when it is on the page.
  long at = P.position();
  if (at == 0) {
    P.set_key();
    if (P.next()) at = P.position();
  }
  page.find_record(at);
  records = 1;

  // Opens the printer form on a cleared buffer to add a printer; releases any record held.
  auto add_printer = [&] {
    P.clear();
    REQUEST_CODE = 1;
    P.get(0);
    UPPRTLST();
  };
  auto leave = [&] {
    REQUEST_CODE = saved_request;
    P.clear();
  };

  // An empty file: arriving on the list opens the printer form to add one, without waiting
  // for a key; when nothing is added the list closes.
  auto add_first = [&] {
    P.clear();
    w.update();
    // The form opens next to the bar, which stands on the first row of the empty list.
    platform::Screen::get().set_last_area(w.selector_row(1), w.selector_col(), w.selector_width());
    add_printer();
    page.wanted = P.position();
    page.first_page();
    if (page.table.empty() && !page.unread()) {
      records = 0;
      w.select(first);
    } else {
      w.select(list);
    }
  };

  for (;;) {
    REQUEST_CODE = saved_request;
    const scr::Event ev = w.accept_list();
    const Key k = ev.key.key;
    if (ev.leave()) return leave();
    if (ev.field == first) {
      if (k == Key::Esc || records == 0) return leave();
      continue;
    }
    if (ev.field == second) {
      if (k == Key::Esc) w.select(first);
      else if (page.table.empty() && !page.unread()) add_first();
      else w.select(list);
      continue;
    }
    if (ev.field != list) continue;
    if (page.table.empty()) {
      // A page that could not be read is no empty file: it is read again, and no printer form
      // opens because of it.
      if (page.unread())
        page.first_page();
      else
        add_first();
      continue;
    }
    switch (k) {
      case Key::Ins:
        add_printer();
        if (REQUEST_CODE == 0) {
          page.find_record(P.position());
        }
        break;
      case Key::Enter:
      case Key::CtrlEnter: {
        const bool got = page.get_record();
        if (!got && page.read_failed()) break;
        if (REQUEST_CODE == 4 && k == Key::Enter) {
          if (got) {
            REQUEST_CODE = 0;
            return;  // the chosen record is in the buffer
          }
          // Deleted by another station since the page was read: nothing to choose here.
          // The page is read again around its first row and the list stays open.
          page.same_page_keep_bar();
          break;
        }
        if (got) {
          REQUEST_CODE = 2;
          UPPRTLST();
          if (REQUEST_CODE != 0) break;
        }
        page.find_record(P.position());
        break;
      }
      case Key::Del:
        if (page.get_record()) {
          REQUEST_CODE = 3;
          UPPRTLST();
          if (REQUEST_CODE == 0) page.same_page_keep_bar();
        }
        break;
      default:
        page.page_key(k);  // typed characters and Backspace: nothing
        break;
    }
  }
}

}  // namespace talven
