#include <cstring>

#include "data/files.hpp"
#include "output/output.hpp"
#include "platform/screen.hpp"
#include "queries/queries.hpp"
#include "run/run.hpp"
#include "screen/page_list.hpp"
#include "screen/window.hpp"
#include "shell/globals.hpp"

namespace talven {

using platform::attr;
using platform::Key;
using scr::PageEntry;
using scr::Window;

namespace {

constexpr uint8_t kWindow = attr(15, 3);     // white on cyan
constexpr uint8_t kSeparator = attr(0, 3);   // black on cyan
constexpr int kPage = 6;

void draw(Window& w) {
  w.text(1, 1, "\xdb" + std::string(68, '\xdf') + "\xdb", kWindow);
  w.text_rows(2, 1, 14, "\xdb" + std::string(68, ' ') + "\xdb", kWindow);
  w.text(16, 1, "\xdb" + std::string(68, '\xdc') + "\xdb", kWindow);
  for (int r : {3, 5, 12, 14}) w.text(r, 2, std::string(68, '\xc4'), kSeparator);
  w.text(2, 12, "ZEL DISK AUDIT USING THE NETWARE 'NDIR' COMMAND", kWindow);
  w.text(4, 3, "Query File", kWindow);
  w.text(4, 19, "Query Description", kWindow);
  w.text(13, 12, "F1 - Help", kWindow);
  w.text(13, 32, "F2 - Run", kWindow);
  w.text(13, 49, "F3 - View/Print", kWindow);
  w.text(15, 8, "ENTER - modify   DEL - delete   INS - add   ESC - escape", kWindow);
}

}  // namespace

void MAIN() {
  auto& Q = data::QUERY();
  auto& screen = platform::Screen::get();
  const int16_t saved_request = REQUEST_CODE;
  Window w(16, 70, kWindow, 5, 6);
  draw(w);
  const int first = w.hidden(15, 64);
  const int second = w.hidden(15, 64);
  const int list = w.selector(6, 2, kPage, 68, kWindow);
  screen.hide_cursor();

  scr::PageList page(
      Q, w, kPage,
      [](const char* rec) {
        const auto* q = reinterpret_cast<const data::QueRecord*>(rec);
        return std::string(q->QUERYFIL, 15) + std::string(q->QUERYDES, 50);
      },
      [&w](int row, const PageEntry* e) {
        if (!e) {
          w.blank(5 + row, 2, 1, 68, kWindow);
          return;
        }
        w.show(5 + row, 3, 15, std::string_view(e->shown).substr(0, 15), kWindow);
        w.show(5 + row, 19, 50, std::string_view(e->shown).substr(15, 50), kWindow);
      });
  page.entry.position = 1;
  w.set_bar(1);
  long records = 1;
  page.first_page();
  records = 1;

  // Opens the query form on a cleared buffer to add a query; releases any record still held.
  auto add_query = [&] {
    Q.clear();
    REQUEST_CODE = 1;
    Q.get(0);
    UPQRY();
  };

  for (;;) {
    REQUEST_CODE = saved_request;
    const scr::Event ev = w.accept_list({Key::F1, Key::F2, Key::F3, Key::F4});
    const Key k = ev.key.key;
    if (!ev.completed && (k == Key::F1 || k == Key::F2 || k == Key::F3 || k == Key::F4)) {
      // A query another station has deleted leaves the buffer blank, as on an empty page; a
      // file that cannot be read has had its stop box, and nothing is run on a guess.
      if (ev.field == list && !page.get_record()) {
        if (page.read_failed()) continue;
        Q.clear();
      }
      if (k == Key::F1) QRYHLP();
      else if (k == Key::F2) RUNQRY();
      else if (k == Key::F3) PRINTVW();
      else QRYHIST();
      page.same_page();
      continue;
    }
    if (ev.leave()) break;
    if (ev.field == first) {
      if (k == Key::Esc || records == 0) break;
      continue;
    }
    if (ev.field == second) {
      w.select(k == Key::Esc ? first : list);
      continue;
    }
    if (ev.field != list) continue;
    if (page.table.empty()) {
      // A page that could not be read is no empty file: it is read again (the stop box comes
      // back while the file cannot be read), and no query form opens because of it.
      if (page.unread()) {
        page.first_page();
        continue;
      }
      add_query();
      page.wanted = Q.position();
      page.first_page();
      if (page.table.empty() && !page.unread()) {
        records = 0;
        w.select(first);
      }
      continue;
    }
    switch (k) {
      case Key::Ins:
        add_query();
        if (REQUEST_CODE == 0) {
          page.find_record(Q.position());
        }
        break;
      case Key::Enter:
      case Key::CtrlEnter:
        if (page.get_record()) {
          REQUEST_CODE = 2;
          UPQRY();
          if (REQUEST_CODE != 0) break;
        } else if (page.read_failed()) {
          break;
        }
        page.find_record(Q.position());
        break;
      case Key::Del:
        if (page.get_record()) {
          REQUEST_CODE = 3;
          UPQRY();
          // The bar goes back to its row, or up to the last query shown when the page got
          // shorter, so that Enter, Del, F1, F2 and F3 act on a query the user can see.
          if (REQUEST_CODE == 0) page.same_page_keep_bar();
        }
        break;
      default:
        page.page_key(k);  // typed characters do not search: they do nothing
        break;
    }
  }
  page.table.clear();
}

}  // namespace talven
