// The program's two data files, QUERY and PRINTERS, their record layouts and record buffers.
#pragma once

#include <string>
#include <string_view>

#include "store/keyed_file.hpp"

namespace data {

// QUE:RECORD, 305 bytes. Fields are fixed-width, blank-padded, without terminator.
struct QueRecord {
  char QUERYFIL[15];   // query name; key QUE:FILENAM_KEY (unique, case ignored)
  char QUERYDES[50];   // description
  char QUERYLIN1[60];  // NDIR parameter lines, joined in order without separators
  char QUERYLIN2[60];
  char QUERYLIN3[60];
  char QUERYLIN4[60];
};
static_assert(sizeof(QueRecord) == 305);

// PRI:RECORD, 15 bytes.
struct PriRecord {
  char PRINTERNAM[15];  // print queue name; key PRI:PRINTER_KEY (duplicates allowed, case ignored)
};
static_assert(sizeof(PriRecord) == 15);

// Layouts of "QUERY.DAT" and "PRINTERS.DAT" (for a second station in tests).
platform::KeyedLayout query_layout();
platform::KeyedLayout printers_layout();

// The program's files (closed until shared), for this process's station, and views of their record
// buffers. QUE() is QUERY()'s buffer and PRI() is PRINTERS()'s buffer.
platform::KeyedFile& QUERY();
platform::KeyedFile& PRINTERS();
QueRecord& QUE();
PriRecord& PRI();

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

// Sets a field to value, cut to width and padded with blanks.
void assign(char* field, int width, std::string_view value);

}  // namespace data
