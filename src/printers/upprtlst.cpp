#include <cstring>

#include "data/files.hpp"
#include "platform/screen.hpp"
#include "printers/printers.hpp"
#include "screen/window.hpp"
#include "shell/form_commit.hpp"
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
// counts as done (delete); a re-read that fails writes nothing (the stop box, then the form goes
// on), and a termination signal during it ends the program. Commits through commit_form.
// REQUEST_CODE 0 when done, unchanged when abandoned.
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
  FormCommit form_commit(P, w, {1, 11, kFrame}, {first, name, confirm, last}, reinterpret_cast<char*>(&reference),
                         {"Adding to PRINTERS", "Changing PRINTERS", "Deleting from PRINTERS"});

  for (;;) {
    if (!w.completing()) form_commit.show_message();
    const scr::Event ev = w.accept_form();
    const Key k = ev.key.key;
    if (ev.leave()) return;
    set_request_message();
    if (closes_form(form_commit, ev.field, k)) return;
  }
}

}  // namespace talven
