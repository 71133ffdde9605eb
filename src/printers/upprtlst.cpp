#include <cstring>

#include "data/files.hpp"
#include "platform/screen.hpp"
#include "printers/printers.hpp"
#include "screen/window.hpp"
#include "shell/globals.hpp"

namespace talven {

using platform::attr;
using platform::Key;
using platform::KeyedFile;
using scr::Window;

// The printer form for the record in the PRINTERS buffer: REQUEST_CODE 1 adds, 2 changes, 3
// deletes (for 2 and 3 the record is the one PRINTERS read last). Holds nothing while the user
// types; a change or a delete holds the record only to re-read it, compare it with the copy
// taken at opening and write: a record changed meanwhile is shown with "CHANGED BY ANOTHER
// STATION" instead of being overwritten, one deleted meanwhile is added again (change) or
// counts as done (delete). REQUEST_CODE 0 when done, unchanged when abandoned.
void UPPRTLST() {
  constexpr uint8_t kWindow = attr(15, 4);  // white on red
  constexpr uint8_t kFrame = attr(0, 4);    // black on red
  KeyedFile& P = data::PRINTERS();
  data::PriRecord& PRI = data::PRI();
  Window w(5, 50, kWindow);
  w.text(1, 1, "\xda" + std::string(3, '\xc4') + std::string(41, ' ') + std::string(4, '\xc4') + "\xbf", kFrame);
  w.text_rows(2, 1, 3, "\xb3" + std::string(48, ' ') + "\xb3", kFrame);
  w.text(5, 1, "\xc0" + std::string(48, '\xc4') + "\xd9", kFrame);
  w.text(3, 10, "Printer Name: ", kWindow);
  const int first = w.hidden(1, 41);
  const int name = w.entry(3, 24, 15, PRI.PRINTERNAM, kFrame, scr::kRequired | scr::kLeftJustify);
  const int last = w.hidden(3, 39);
  const int confirm = w.pause(3, 39, "", kFrame);
  platform::Screen::get().hide_cursor();
  w.display();

  data::PriRecord reference = PRI;  // the record as the form opened it, or as last re-read
  int operation = REQUEST_CODE;
  const long position = REQUEST_CODE == 1 ? 0 : P.position();
  auto show_message = [&] { w.show(1, 11, 30, scr::centred(text_of(FORM_MESSAGE), 30), kFrame); };

  for (;;) {
    if (!w.completing()) show_message();
    w.declare({Key::CtrlEnter, Key::CtrlEsc});
    const scr::Event ev = w.accept();
    const Key k = ev.key.key;
    if (!ev.completed && k == Key::CtrlEsc) return;
    set_text(FORM_MESSAGE, REQUEST_CODE == 1   ? "Record will be Added"
                           : REQUEST_CODE == 2 ? "Record will be Changed"
                                               : "Press Enter to Delete");
    if (!ev.completed && k == Key::CtrlEnter) {
      w.commit();
      continue;
    }
    if (ev.field == first) {
      if (k == Key::Esc) return;
      if (REQUEST_CODE == 3) w.select(confirm);  // a delete never edits the name
      continue;
    }
    if (ev.field == confirm) {
      if (k == Key::Enter || k == Key::CtrlEnter) {
        w.select(last);
      } else {
        platform::Screen::get().beep();
        w.select(confirm);
      }
      continue;
    }
    if (ev.field != last) continue;

    // The write.
    if (w.completing()) {
      show_message();
      w.end_completing();
    }
    if (REQUEST_CODE == 2 || REQUEST_CODE == 3) {
      const data::Recheck check = data::recheck_for_commit(P, position, reinterpret_cast<char*>(&reference));
      if (check == data::Recheck::Deleted) {
        if (REQUEST_CODE == 3) {  // deleted meanwhile: nothing left to delete
          P.release();
          REQUEST_CODE = 0;
          return;
        }
        operation = 1;  // deleted meanwhile: the edited printer is added again
      } else if (check == data::Recheck::Changed) {
        set_text(FORM_MESSAGE, "CHANGED BY ANOTHER STATION");
        w.select(name);
        platform::Screen::get().beep();
        w.display();  // the other station's version; the user's is no longer on the screen
        continue;
      } else if (check == data::Recheck::Interrupted) {
        platform::Screen::get().request_quit();  // the program is asked to end: nothing is written
        return;
      } else if (check == data::Recheck::Failed) {
        // Not compared, so not written: the user may commit again.
        const char* op = REQUEST_CODE == 2 ? "Changing PRINTERS" : "Deleting from PRINTERS";
        if (!scr::stop_box(data::write_error_text(P.errtext(), op))) return;
        w.select(REQUEST_CODE == 3 ? confirm : name);
        continue;
      }
    }
    if (operation == 1) P.add();
    else if (operation == 2) P.put();
    else P.remove();
    if (P.errcode() != 0) {
      const char* op = REQUEST_CODE == 1   ? "Adding to PRINTERS"
                       : REQUEST_CODE == 2 ? "Changing PRINTERS"
                                           : "Deleting from PRINTERS";
      if (!scr::stop_box(data::write_error_text(P.errtext(), op))) return;
    }
    REQUEST_CODE = 0;
    return;
  }
}

}  // namespace talven
