/*
 * Describes the records of QUERY and PRINTERS and holds one buffer and one file object for each,
 * made on first use. A file object works on the buffer it was given, so moving to another record
 * changes what QUE() or PRI() shows.
 */
#include "data/files.hpp"

#include <cstddef>
#include <cstring>


namespace data {

// Offsets follow the struct, but the widths are written by hand and must match it: 15 + 50 + 4 *
// 60 = 305. The last value is true for a unique key; PRINTERS, which allows duplicates, has false.
platform::KeyedLayout query_layout() {
  return platform::KeyedLayout{
      "QUERY.DAT",
      int(sizeof(QueRecord)),
      {{"QUERYFIL", int(offsetof(QueRecord, QUERYFIL)), 15},
       {"QUERYDES", int(offsetof(QueRecord, QUERYDES)), 50},
       {"QUERYLIN1", int(offsetof(QueRecord, QUERYLIN1)), 60},
       {"QUERYLIN2", int(offsetof(QueRecord, QUERYLIN2)), 60},
       {"QUERYLIN3", int(offsetof(QueRecord, QUERYLIN3)), 60},
       {"QUERYLIN4", int(offsetof(QueRecord, QUERYLIN4)), 60}},
      "FILENAM_KEY",
      int(offsetof(QueRecord, QUERYFIL)),
      15,
      true};
}

platform::KeyedLayout printers_layout() {
  return platform::KeyedLayout{"PRINTERS.DAT",
                               int(sizeof(PriRecord)),
                               {{"PRINTERNAM", int(offsetof(PriRecord, PRINTERNAM)), 15}},
                               "PRINTER_KEY",
                               int(offsetof(PriRecord, PRINTERNAM)),
                               15,
                               false};
}

QueRecord& QUE() {
  static QueRecord record = [] {
    QueRecord r;
    // Blanks are the empty value of these fields, so a new buffer reads as an empty record.
    std::memset(&r, ' ', sizeof r);
    return r;
  }();
  return record;
}

PriRecord& PRI() {
  static PriRecord record = [] {
    PriRecord r;
    std::memset(&r, ' ', sizeof r);
    return r;
  }();
  return record;
}

platform::KeyedFile& QUERY() {
  QueRecord& record = QUE();  // constructed first, so it outlives the file
  static platform::KeyedFile file(query_layout(), platform::KeyedFile::default_station(),
                                  reinterpret_cast<char*>(&record));
  return file;
}

platform::KeyedFile& PRINTERS() {
  PriRecord& record = PRI();
  static platform::KeyedFile file(printers_layout(), platform::KeyedFile::default_station(),
                                  reinterpret_cast<char*>(&record));
  return file;
}

// Example: "LASER" in a field of 15 is 5 bytes and 10 blanks. A value of full width leaves no
// blank and no terminator, so readers must go by the width. width must not be negative.
void assign(char* field, int width, std::string_view value) {
  size_t n = value.size() < size_t(width) ? value.size() : size_t(width);
  std::memcpy(field, value.data(), n);
  std::memset(field + n, ' ', size_t(width) - n);
}

}  // namespace data
