// Opening a data file whose bytes are anything: a damaged, foreign or half-written QUERY.DAT or
// PRINTERS.DAT, opened as the program opens it at start.
//
// Input: the bytes of the file. They are tried as QUERY.DAT and as PRINTERS.DAT, each in a
// directory of its own.
//
// Checked: no crash, hang, leak or undefined behaviour, no file descriptor left open; the open
// ends in one of the file layer's codes, with its text; a file that is refused (any code but 0,
// and 46 for keys to rebuild) is left byte for byte as it was, and nothing is left beside it; a
// file that is shared can be read from end to end; keys that must be rebuilt are rebuilt as at
// start, each step ending in a code of its own. Beside a refused file only the writers' lock
// file may stand (<NAME>.LCK, made once the file was found to be ours).
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common.hpp"
#include "data/files.hpp"
#include "store/keyed_error.hpp"
#include "store/keyed_file.hpp"

namespace fs = std::filesystem;
using platform::KeyedFile;

namespace {

// The codes of opening a file, and those a read adds (no record there, no such record).
const std::set<int> kOpenCodes = {0, 2, 5, 8, 32, 36, 39, 46, 47, 48, 57, 90};
const std::set<int> kReadCodes = {0, 8, 32, 33, 35, 39, 57, 90};
// A rebuild adds two records of one unique key.
const std::set<int> kBuildCodes = {0, 5, 8, 32, 39, 40, 57, 90};

void check_code(const KeyedFile& f, const std::string& step, const std::set<int>& codes = kOpenCodes) {
  if (!codes.count(f.errcode())) fuzz::fail(step + " ended in code " + std::to_string(f.errcode()));
  if ((f.errcode() != 0) == f.errtext().empty()) fuzz::fail(step + ": code and text disagree");
}

// Reads every record forwards and backwards (a bounded number: the file is small).
void read_through(KeyedFile& f) {
  f.set();
  for (int i = 0; i < 10000 && f.next(); ++i) {
  }
  check_code(f, "next", kReadCodes);
  f.set();
  for (int i = 0; i < 10000 && f.previous(); ++i) {
  }
  check_code(f, "previous", kReadCodes);
  f.clear();
  f.get_key();
  f.get(1);
  check_code(f, "get", kReadCodes);
}

void open_as(const platform::KeyedLayout& layout, std::string_view bytes) {
  const fs::path dir = fuzz::scratch_dir() / layout.dos_name.substr(0, layout.dos_name.find('.'));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fuzz::InDirectory in_dir(dir);
  fuzz::write_file(layout.dos_name, bytes);
  const int fds = fuzz::open_fds();
  {
    KeyedFile f(layout);
    f.share();
    check_code(f, "share");
    const int code = f.errcode();
    if (code == platform::kNoError) {
      read_through(f);
      f.close();
    } else if (code == platform::kKeysMustBeRebuilt) {
      // As at start: opened alone, the keys rebuilt, then shared again.
      f.close();
      f.open();
      check_code(f, "open");
      if (f.errcode() == 0 || f.errcode() == platform::kKeysMustBeRebuilt) {
        const bool built = f.build();
        check_code(f, "build", kBuildCodes);
        if (built) {
          // Shared again: whole now, or a stop (damage that only a full read shows).
          f.close();
          const bool shared = f.share();
          check_code(f, "share after the rebuild");
          if (shared) read_through(f);
        }
      }
      f.close();
    } else {
      if (fuzz::read_file(layout.dos_name) != bytes)
        fuzz::fail(layout.dos_name + " refused with code " + std::to_string(code) + " was changed");
      const std::string lock = layout.dos_name.substr(0, layout.dos_name.find('.')) + ".LCK";
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != layout.dos_name && e.path().filename() != lock)
          fuzz::fail("left beside a refused file: " + e.path().filename().string());
    }
  }
  if (fuzz::open_fds() != fds) fuzz::fail("a file descriptor left open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  open_as(data::query_layout(), bytes);
  open_as(data::printers_layout(), bytes);
  return 0;
}
