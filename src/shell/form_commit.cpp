/*
 * Writes a form's add, change or delete to a keyed file after checking whether another station
 * altered the record meanwhile. closes_form() is given the field just completed, and completing
 * the last one calls commit_form(). For a change or delete that rereads and holds the record and
 * compares it with the reference copy, then writes or sends the user back. REQUEST_CODE (1 add, 2
 * change, 3 delete) steers these steps and becomes 0 once the request is done.
 */
#include "shell/form_commit.hpp"

#include <cstring>
#include <string>

#include "data/files.hpp"
#include "platform/screen.hpp"
#include "platform/waits.hpp"
#include "shell/globals.hpp"

namespace talven {

// Tries with hold(0) first, and with hold(-1) just when the record is held and no termination
// signal has come. The outcome is left in errcode(); a record read without error stays held.
void hold_and_read(platform::KeyedFile& file, long position) {
  platform::before_wait();  // the file may be locked for a while, the record held for longer
  file.hold(0);
  file.get(position);
  if (file.errcode() != platform::kRecordHeld || platform::termination_signal() != 0) return;
  platform::KeyedFile::set_stale_mark_limit(120);
  file.hold(-1);
  file.get(position);
  platform::KeyedFile::set_stale_mark_limit(0);
}

Recheck recheck_for_commit(platform::KeyedFile& file, long position, char* reference) {
  const size_t size = size_t(file.record_size());
  // get() fills the buffer that holds the edit, so the edit is set aside. With reference A, edit B
  // and C now in the file, buffer and reference both end as C. If the file still has A, B is put
  // back and the record stays held for the write.
  const std::string edited(file.buffer(), size);
  hold_and_read(file, position);
  const int code = file.errcode();
  if (platform::termination_signal() != 0) {
    if (code == platform::kNoError) file.release();
    std::memcpy(file.buffer(), edited.data(), size);
    return Recheck::Interrupted;
  }
  if (code == platform::kNoError && std::memcmp(file.buffer(), reference, size) != 0) {
    file.release();
    std::memcpy(reference, file.buffer(), size);
    return Recheck::Changed;
  }
  // A failed read leaves the buffer as it was and holds nothing; its error state stays for the
  // caller to report.
  std::memcpy(file.buffer(), edited.data(), size);
  if (code == platform::kRecordNotFound) return Recheck::Deleted;
  return code == platform::kNoError ? Recheck::Unchanged : Recheck::Failed;
}

std::string write_error_text(const std::string& error_text, const char* operation) {
  // "Error: " takes 7 of the 32 characters, so an error text of 20 and a blank leave 4 for the
  // operation.
  return ("Error: " + error_text + " " + operation).substr(0, 32);
}

namespace {

const char* operation(const StopTexts& t) {
  return REQUEST_CODE == 1 ? t.adding : REQUEST_CODE == 2 ? t.changing : t.deleting;
}

}  // namespace

void refuse(FormCommit& form, std::string_view message) {
  set_text(FORM_MESSAGE, message);
  form.window.select(form.fields.name);
  platform::Screen::get().beep();
}

// An add has no record yet, so its position is 0; otherwise the file must stand on the record
// being edited.
FormCommit::FormCommit(platform::KeyedFile& file, scr::Window& window, MessageLine message, FormFields fields,
                       char* reference, StopTexts stop_texts)
    : file(file),
      window(window),
      message(message),
      fields(fields),
      reference(reference),
      stop_texts(stop_texts),
      position(REQUEST_CODE == 1 ? 0 : file.position()),
      write_request(REQUEST_CODE) {}

void FormCommit::show_message() const {
  window.show(message.row, message.col, 30, scr::centred(text_of(FORM_MESSAGE), 30), message.colour);
}

void set_request_message() {
  set_text(FORM_MESSAGE, REQUEST_CODE == 1   ? "Record will be Added"
                         : REQUEST_CODE == 2 ? "Record will be Changed"
                                             : "Press Enter to Delete");
}

bool closes_form(FormCommit& form, int field, platform::Key k) {
  const FormFields& f = form.fields;
  if (field == f.first) {
    if (k == platform::Key::Esc) return true;
    if (REQUEST_CODE == 3) form.window.select(f.confirm);  // a delete never edits the name
  } else if (field == f.confirm) {
    // Confirming does not delete here: it selects the last field, whose completion commits.
    if (k == platform::Key::Enter || k == platform::Key::CtrlEnter) {
      form.window.select(f.last);
    } else {
      platform::Screen::get().beep();
      form.window.select(f.confirm);
    }
  } else if (field == f.last) {
    return commit_form(form) != CommitEnd::Again;
  }
  return false;
}

CommitEnd commit_form(FormCommit& form) {
  if (form.window.completing()) {
    form.show_message();
    form.window.end_completing();
  }
  platform::KeyedFile& file = form.file;
  if (REQUEST_CODE == 2 || REQUEST_CODE == 3) {
    switch (recheck_for_commit(file, form.position, form.reference)) {
      case Recheck::Unchanged:
        break;
      case Recheck::Deleted:
        if (REQUEST_CODE == 3) {  // nothing left to delete
          file.release();
          REQUEST_CODE = 0;
          return CommitEnd::Done;
        }
        form.write_request = 1;  // the edited record is added again
        break;
      case Recheck::Changed:
        refuse(form, "CHANGED BY ANOTHER STATION");
        form.window.display();  // the other station's version; the user's values are gone
        return CommitEnd::Again;
      case Recheck::Interrupted:
        platform::Screen::get().request_quit();
        return CommitEnd::Quit;
      case Recheck::Failed:
        // Not compared, so not written: the user may commit again.
        if (!scr::stop_box(write_error_text(file.errtext(), operation(form.stop_texts)))) return CommitEnd::Quit;
        form.window.select(REQUEST_CODE == 3 ? form.fields.confirm : form.fields.name);
        return CommitEnd::Again;
    }
  }
  // write_request decides, because a change whose record was deleted meanwhile is now an add while
  // REQUEST_CODE is still 2.
  if (form.write_request == 1) file.add();
  else if (form.write_request == 2) file.put();
  else file.remove();
  if (file.errcode() == platform::kDuplicateKey) {
    refuse(form, file.errtext());
    // A hold from the recheck must not last while the user edits the name.
    if (REQUEST_CODE == 2) file.release();
    return CommitEnd::Again;
  }
  if (file.errcode() != platform::kNoError && !scr::stop_box(write_error_text(file.errtext(), operation(form.stop_texts))))
    return CommitEnd::Quit;
  // Cleared last, as operation() reads it for the stop box above.
  REQUEST_CODE = 0;
  return CommitEnd::Done;
}

}  // namespace talven
