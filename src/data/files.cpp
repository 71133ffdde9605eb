#include "data/files.hpp"

#include <cstddef>
#include <cstring>

#include "platform/waits.hpp"

namespace data {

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

void assign(char* field, int width, std::string_view value) {
  size_t n = value.size() < size_t(width) ? value.size() : size_t(width);
  std::memcpy(field, value.data(), n);
  std::memset(field + n, ' ', size_t(width) - n);
}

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
  return ("Error: " + error_text + " " + operation).substr(0, 32);
}

}  // namespace data
