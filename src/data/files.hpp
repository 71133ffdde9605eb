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

// Sets a field to value, cut to width and padded with blanks.
void assign(char* field, int width, std::string_view value);

}  // namespace data
