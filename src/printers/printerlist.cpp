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
  w.text(1, 1, "\xda" + std::string(17, '\xc4') + "\xbf", kFrame);
  w.text(2, 1, "\xb3" + std::string(17, ' ') + "\xb3", kFrame);
  w.text(3, 1, "\xc3" + std::string(17, '\xc4') + "\xb4", kFrame);
  w.text_rows(4, 1, kPage, "\xb3" + std::string(17, ' ') + "\xb3", kFrame);
  w.text(12, 1, "\xc0" + std::string(17, '\xc4') + "\xd9", kFrame);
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
  page.wanted = P.position();
  if (page.wanted == 0) {
    P.set_key();
    if (P.next()) page.wanted = P.position();
  }
  page.find_record();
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
    add_printer();
    page.wanted = P.position();
    page.first_page();
    if (page.table.empty()) {
      records = 0;
      w.select(first);
    } else {
      w.select(list);
    }
  };

  for (;;) {
    REQUEST_CODE = saved_request;
    w.declare({Key::CtrlEsc, Key::CtrlEnter});
    const scr::Event ev = w.accept();
    const Key k = ev.key.key;
    if (!ev.completed && k == Key::CtrlEsc) return leave();
    if (ev.field == first) {
      if (k == Key::Esc || records == 0) return leave();
      continue;
    }
    if (ev.field == second) {
      if (k == Key::Esc) w.select(first);
      else if (page.table.empty()) add_first();
      else w.select(list);
      continue;
    }
    if (ev.field != list) continue;
    if (page.table.empty()) {
      add_first();
      continue;
    }
    switch (k) {
      case Key::Ins:
        add_printer();
        if (REQUEST_CODE == 0) {
          page.wanted = P.position();
          page.find_record();
        }
        break;
      case Key::Enter:
      case Key::CtrlEnter: {
        const bool got = page.get_record();
        if (REQUEST_CODE == 4 && k == Key::Enter) {
          if (got) {
            REQUEST_CODE = 0;
            return;  // the chosen record is in the buffer
          }
          // Deleted by another station since the page was read: nothing to choose here.
          // The page is read again around its first row and the list stays open.
          const int noted = w.bar();
          page.same_page();
          w.set_bar(std::min<int>(noted, std::max<int>(1, int(page.table.size()))));
          break;
        }
        if (got) {
          REQUEST_CODE = 2;
          UPPRTLST();
          if (REQUEST_CODE != 0) break;
        }
        page.wanted = P.position();
        page.find_record();
        break;
      }
      case Key::Del:
        if (page.get_record()) {
          REQUEST_CODE = 3;
          UPPRTLST();
          if (REQUEST_CODE == 0) {
            const int noted = w.bar();
            page.same_page();
            // Back to its row, or up to the last printer shown when the page got shorter:
            // the bar rests only on rows that show a printer.
            w.set_bar(std::min<int>(noted, std::max<int>(1, int(page.table.size()))));
          }
        }
        break;
      case Key::Down:
        page.set_next();
        page.fill_next();
        if (page.found) page.scroll(1);
        break;
      case Key::PgDn:
        page.set_next();
        page.next_page();
        break;
      case Key::CtrlPgDn:
        page.last_page();
        w.set_bar(int(page.table.size()));
        break;
      case Key::Up:
        page.set_previous();
        page.fill_previous();
        if (page.found) page.scroll(-1);
        break;
      case Key::PgUp:
        page.set_previous();
        page.previous_page();
        break;
      case Key::CtrlPgUp:
        page.first_page();
        w.set_bar(1);
        break;
      default:
        break;  // typed characters and Backspace: nothing
    }
  }
}

}  // namespace talven
