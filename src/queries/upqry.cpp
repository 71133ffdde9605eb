/*
 * Edits the QUERY record buffer through a form for the add, change or delete that REQUEST_CODE
 * names. The entries work on the buffer's own fields, while a copy made beforehand goes to the
 * form commit as its reference. The loop then takes one event at a time: F1 shows the help, a
 * finished query name is checked at once, and other events go to closes_form, whose answer ends
 * the form.
 */
#include <cstring>

#include "data/files.hpp"
#include "platform/screen.hpp"
#include "queries/queries.hpp"
#include "run/run.hpp"
#include "screen/window.hpp"
#include "shell/form_commit.hpp"
#include "shell/globals.hpp"

namespace talven {

using platform::attr;
using platform::Key;
using platform::KeyedFile;
using scr::Window;

namespace {

constexpr uint8_t kWindow = attr(15, 4);  // bright white on red
constexpr uint8_t kFrame = attr(0, 4);    // black on red
constexpr uint8_t kFooter = attr(14, 4);  // yellow on red
// Used for the name, the description and the first query line; lines two to four drop kRequired,
// so a short query may leave them blank.
constexpr unsigned kAll = scr::kCapitals | scr::kRequired | scr::kLeftJustify;

void draw(Window& w) {
  w.text(1, 1, "\xda" + std::string(20, '\xc4') + std::string(30, ' ') + std::string(21, '\xc4') + "\xbf", kFrame);
  w.text_rows(2, 1, 8, "\xb3" + std::string(71, ' ') + "\xb3", kFrame);
  w.text(10, 1, "\xc3" + std::string(18, '\xc4') + "\xc2" + std::string(52, '\xc4') + "\xb4", kFrame);
  w.text(11, 1, "\xb3" + std::string(18, ' ') + "\xb3" + std::string(52, ' ') + "\xb3", kFrame);
  w.text(12, 1, "\xc0" + std::string(18, '\xc4') + "\xc1" + std::string(52, '\xc4') + "\xd9", kFrame);
  w.text(3, 4, "Query Name:", kWindow);
  w.text(4, 4, "Query Desc:", kWindow);
  w.text(5, 4, "Query:", kWindow);
  w.text(11, 4, "F1 - Help" + std::string(7, ' '), kFooter);
  w.text(11, 21, std::string(6, ' ') + "Cntrl/Esc - ABORT" + std::string(5, ' ') + "Cntrl/Enter - COMMIT", kFooter);
}

}  // namespace

void UPQRY() {
  KeyedFile& Q = data::QUERY();
  data::QueRecord& QUE = data::QUE();
  Window w(12, 73, kWindow, 9, 5);
  draw(w);
  const int first = w.hidden(1, 52);
  const int name = w.entry(3, 16, 15, QUE.QUERYFIL, kWindow, kAll);
  w.entry(4, 16, 50, QUE.QUERYDES, kWindow, kAll);
  w.entry(6, 4, 60, QUE.QUERYLIN1, kWindow, kAll);
  w.entry(7, 4, 60, QUE.QUERYLIN2, kWindow, scr::kCapitals | scr::kLeftJustify);
  w.entry(8, 4, 60, QUE.QUERYLIN3, kWindow, scr::kCapitals | scr::kLeftJustify);
  w.entry(9, 4, 60, QUE.QUERYLIN4, kWindow, scr::kCapitals | scr::kLeftJustify);
  const int last = w.hidden(9, 64);
  const int confirm = w.pause(9, 64, "", kWindow);
  w.display();

  // Copied before any key is accepted: the entries are bound to QUE, so a later copy would already
  // hold typed changes.
  data::QueRecord reference = QUE;
  FormCommit form_commit(Q, w, {1, 22, kWindow}, {first, name, confirm, last}, reinterpret_cast<char*>(&reference),
                         {"Adding to QUERY", "Changing QUERY", "Deleting from QUERY"});

  for (;;) {
    if (!w.completing()) form_commit.show_message();
    const scr::Event ev = w.accept_form({Key::F1});
    const Key k = ev.key.key;
    if (!ev.completed && k == Key::F1) {
      w.update();
      // The request must outlast the help, since the code after it still depends on whether this
      // is an add, change or delete.
      const int16_t kept = REQUEST_CODE;
      QRYHLP();
      REQUEST_CODE = kept;
      w.select(ev.field);
      continue;
    }
    // REQUEST_CODE stays nonzero here, which MAIN takes as nothing written: after Ins it then
    // skips find_record.
    if (ev.leave()) return;
    set_request_message();
    if (ev.field == name) {
      // A duplicate is refused before the DOS check, so one bad name brings up one message, not
      // two.
      if (Q.duplicate()) {
        refuse(form_commit, "CREATES DUPLICATE ENTRY");
        continue;
      }
      DOSFILYN();
      if (DOS_NAME_OK[0] == 'N') {
        const int16_t kept = REQUEST_CODE;
        NOTDOSMSG();
        REQUEST_CODE = kept;
        w.select(name);
      }
      continue;
    }
    if (closes_form(form_commit, ev.field, k)) return;
  }
}

}  // namespace talven
