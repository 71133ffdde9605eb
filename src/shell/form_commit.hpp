// What the two forms of one record (the query form, the printer form) share: their message line,
// the delete confirmation, and the write that ends them. For a change or a delete the write first
// holds, re-reads and compares the record with the copy the form took when it opened, so that
// nothing another station did meanwhile is overwritten. The whole rule of a commit stands here,
// from the hold to the release; the forms keep only what their screens do with its outcome.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/keys.hpp"
#include "screen/window.hpp"
#include "store/keyed_file.hpp"

namespace talven {

// The forms' re-read at commit: holds and reads the record at position without waiting (a hold
// limit of a tenth of a second, in whole seconds 0); when another station holds it (43), reads it
// again holding it and waiting without a limit, with the stale-mark limit at 120 seconds for
// that wait only, so a hold that blocks the record for 120 seconds is overridden. The screen is
// brought up to date first (platform::before_wait); the second read is not started once a
// termination signal has been noted. The file's error state tells the outcome (0 read and held,
// 35 deleted meanwhile, other codes failures).
void hold_and_read(platform::KeyedFile& file, long position);

// The check a form makes at the commit of a change or a delete, so that it never overwrites a
// change another station made meanwhile: the record the user edited (in the buffer) is kept
// aside, the record at position is held and re-read (hold_and_read), and compared byte for byte
// with reference, the copy taken when the form opened.
//   Unchanged:   the edited record is back in the buffer and the record is held.
//   Deleted:     another station deleted it; the edited record is back in the buffer.
//   Changed:     another station changed it; the buffer and reference hold the record as now
//                stored, the hold is released, the edited record is dropped.
//   Failed:      the re-read failed otherwise than with 35 (32 when the file stayed locked past the
//                busy wait, 39, 5, 90, ...): nothing was compared, so nothing may be written; the
//                file's error state holds the failure, nothing is held, the edited record is back
//                in the buffer.
//   Interrupted: a termination signal was noted by the end of the re-read: nothing may be
//                written; nothing is held, the edited record is back in the buffer.
// Precondition: this station holds no record of the file (the forms hold nothing while editing).
enum class Recheck { Unchanged, Deleted, Changed, Failed, Interrupted };
Recheck recheck_for_commit(platform::KeyedFile& file, long position, char* reference);

// A form's stop text for a failed write: "Error: ", the error text, a blank and the operation,
// cut to 32 characters.
std::string write_error_text(const std::string& error_text, const char* operation);

// The operation named in a form's stop text, by request: "Adding to QUERY", "Changing QUERY",
// "Deleting from QUERY".
struct StopTexts {
  const char* adding;
  const char* changing;
  const char* deleting;
};

// Where the form shows FORM_MESSAGE: 30 characters from (row, col) of its window.
struct MessageLine {
  int row, col;
  uint8_t colour;
};

// The fields both forms have: the hidden first field, the name (made current when the user is to
// correct or commit again), the delete confirmation (a pause field) and the hidden last field,
// where the record is written.
struct FormFields {
  int first, name, confirm, last;
};

// A form's record and what its commit needs, taken when the form opens.
struct FormCommit {
  // For REQUEST_CODE as the form was called with; for 2 and 3 the file's current record is the
  // one to change or delete, and reference the copy of it the form took.
  FormCommit(platform::KeyedFile& file, scr::Window& window, MessageLine message, FormFields fields, char* reference,
             StopTexts stop_texts);

  // Shows FORM_MESSAGE centred on the message line.
  void show_message() const;

  platform::KeyedFile& file;  // its buffer holds the user's values
  scr::Window& window;
  MessageLine message;
  FormFields fields;
  char* reference;    // the record as the form opened it (or as last re-read)
  StopTexts stop_texts;
  long position;      // the record's position; 0 for an add
  int write_request;  // 1 add, 2 put, 3 delete; starts as the request
};

// FORM_MESSAGE for REQUEST_CODE: 1 "Record will be Added", 2 "Record will be Changed",
// 3 "Press Enter to Delete".
void set_request_message();

enum class CommitEnd {
  Done,   // written, deleted, or found already deleted (or the user went on past a failed write):
          // REQUEST_CODE is 0 and the form closes
  Again,  // nothing written: the form goes on with the field made current (FORM_MESSAGE says why)
  Quit,   // nothing more is written: the program ends; REQUEST_CODE as it was
};

// Refuses what the user entered: message on the message line, the cursor on the name, a beep.
void refuse(FormCommit& form, std::string_view message);

// Acts on the field just completed (with key k) when it is one of the fields both forms have:
//   hidden first field: Esc closes the form; on a delete the confirmation becomes current;
//   delete confirmation: Enter or Ctrl+Enter make the hidden last field current (which writes);
//     any other key beeps and the confirmation asks again;
//   hidden last field: commit_form.
// True when the form is to close now (REQUEST_CODE tells whether it wrote); false when it goes on,
// and for any other field, which the form acts on itself.
bool closes_form(FormCommit& form, int field, platform::Key k);

// The hidden last field reached: ends completing mode (showing the message line), then makes the
// form's write for REQUEST_CODE (1 add, 2 change, 3 delete). For 2 and 3 the record is re-checked
// first (recheck_for_commit):
//   deleted meanwhile: a change becomes an add (write_request 1); a delete is Done;
//   changed meanwhile: "CHANGED BY ANOTHER STATION", beep, the other station's version shown and
//     taken as the reference, Again;
//   re-read failed: the stop box with the stop text, then Again (the confirmation for a delete,
//     the name otherwise), or Quit on Esc;
//   termination signal: Quit (Screen::request_quit).
// Then writes by write_request. 40 "CREATES DUPLICATE KEY": the error text on the message line,
// beep, the hold of a change released, Again. Any other failure: the stop box with the stop text;
// Enter goes on as if written (Done), Esc Quits.
// Precondition: this station holds no record of the file.
CommitEnd commit_form(FormCommit& form);

}  // namespace talven
