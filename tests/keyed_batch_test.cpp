/*
 * Checks that reads inside a ReadBatch give the right records, end tests and error codes, once on
 * SQLite and once on PostgreSQL. Each test works in a temporary directory, where a TALVEN.INI
 * names a fresh schema when the parameter asks for the server. One test has two stations on the
 * same file and looks at what the next batch shows after the other station writes. The other
 * replays one walk with and without a batch and compares the two logs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "data/files.hpp"
#include "platform/text.hpp"
#include "store/keyed_file.hpp"
#include "support/private_pg.hpp"
#include "support/work_dir.hpp"

namespace fs = std::filesystem;
using platform::KeyedFile;

namespace {

// clear() comes first because memcpy copies only the letters of the name, without a terminator,
// and would leave the tail of the previous record behind it.
void add(KeyedFile& f, const char* name) {
  f.clear();
  std::memcpy(f.buffer(), name, std::strlen(name));
  ASSERT_TRUE(f.add()) << f.errtext();
}

std::string name_of(const KeyedFile& f) { return std::string(platform::trim_right({f.buffer(), 15})); }

}  // namespace

class ReadBatch : public ::testing::TestWithParam<bool> {};  // on the server or not

INSTANTIATE_TEST_SUITE_P(Stores, ReadBatch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Postgres" : "Sqlite");
                         });

TEST_P(ReadBatch, ReadsInABatchThenAnotherStationsChangeAtTheNext) {
  std::string conninfo, schema;
  if (GetParam()) {
    conninfo = testing_support::pg_conninfo();
    if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
    schema = testing_support::pg_new_schema();
  }
  // The process id keeps runs going on at the same time apart; remove_all clears what an earlier
  // run with the same id left.
  const fs::path dir = fs::temp_directory_path() / ("talven-batch-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::optional<testing_support::InDirectory> in_dir(std::in_place, dir);
  // Written before a KeyedFile exists; the temporary stream closes at the end of this statement,
  // so the text is on disk by then.
  if (GetParam()) std::ofstream("TALVEN.INI") << "DATABASE=" << conninfo << "\nSCHEMA=" << schema << "\n";
  {
    KeyedFile a(data::printers_layout(), "station-A"), b(data::printers_layout(), "station-B");
    ASSERT_TRUE(a.create());
    ASSERT_TRUE(a.share());
    ASSERT_TRUE(b.share());
    add(b, "LASER2");
    add(b, "LASER3");
    {
      KeyedFile::ReadBatch batch(a);
      // A second batch on the same file must be harmless; it ends before the outer one, both at
      // the closing brace.
      KeyedFile::ReadBatch nested(a);
      a.set();
      ASSERT_TRUE(a.next());
      EXPECT_EQ(name_of(a), "LASER2");
      ASSERT_TRUE(a.next());
      EXPECT_EQ(name_of(a), "LASER3");
      EXPECT_TRUE(a.eof());
      // End tests and reads in both directions, one after the other.
      a.set();
      EXPECT_FALSE(a.eof());
      EXPECT_FALSE(a.bof());
      ASSERT_TRUE(a.next());
      EXPECT_EQ(name_of(a), "LASER2");
      EXPECT_TRUE(a.bof());
      EXPECT_FALSE(a.previous());
      EXPECT_EQ(a.errcode(), 33);
      // The refused previous() must leave the place at LASER2, so the end is not reached and the
      // next read gives LASER3.
      EXPECT_FALSE(a.eof());
      ASSERT_TRUE(a.next());
      EXPECT_EQ(name_of(a), "LASER3");
      EXPECT_FALSE(a.bof());
      ASSERT_TRUE(a.previous());
      EXPECT_EQ(name_of(a), "LASER2");
    }
    add(b, "LASER1");  // the batch is over: the other station may write
    KeyedFile::ReadBatch batch(a);
    a.set();
    // LASER1 sorts before LASER2, so it comes first only if the new batch reads the file afresh.
    ASSERT_TRUE(a.next());
    EXPECT_EQ(name_of(a), "LASER1");
  }
  // A batch on a file that was never opened must do nothing, and above all not open it.
  KeyedFile closed(data::printers_layout(), "station-C");
  { KeyedFile::ReadBatch nothing(closed); }
  EXPECT_FALSE(closed.is_open());
  in_dir.reset();
  fs::remove_all(dir);
  if (GetParam()) testing_support::pg_exec("DROP SCHEMA \"" + schema + "\" CASCADE", conninfo);
}

// Pages read in a batch (where the server hands over a run of records at once) are the records
// read one by one: forward and backward, from key values and positions among twin names, with
// end tests between the reads and turns of direction.
TEST_P(ReadBatch, PagesInABatchAreTheRecordsReadOneByOne) {
  std::string conninfo, schema;
  if (GetParam()) {
    conninfo = testing_support::pg_conninfo();
    if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
    schema = testing_support::pg_new_schema();
  }
  const fs::path dir = fs::temp_directory_path() / ("talven-pages-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::optional<testing_support::InDirectory> in_dir(std::in_place, dir);
  if (GetParam()) std::ofstream("TALVEN.INI") << "DATABASE=" << conninfo << "\nSCHEMA=" << schema << "\n";
  {
    KeyedFile f(data::printers_layout(), "station-A");
    ASSERT_TRUE(f.create());
    ASSERT_TRUE(f.share());
    // 25 records over 9 names: P0 to P6 occur three times, P7 and P8 twice.
    for (int i = 0; i < 25; ++i) add(f, ("P" + std::to_string(i % 9)).c_str());  // twins
    // A walk: from each of some places, 12 steps in a pattern of directions, with end tests.
    auto walk = [&](bool batched, long start_pos, const char* start_name) {
      std::vector<std::string> seen;
      // Lives until the walk returns, so a batched walk leaves no batch open for the next one.
      std::optional<KeyedFile::ReadBatch> batch;
      if (batched) batch.emplace(f);
      f.clear();
      std::memcpy(f.buffer(), start_name, std::strlen(start_name));
      f.set_key(start_pos);
      const char* steps = "nnnnnnpnnbnnnpppppppppen";
      for (const char* c = steps; *c; ++c) {
        if (*c == 'e') {
          seen.push_back(f.eof() ? "eof" : "-");
        } else if (*c == 'b') {
          seen.push_back(f.bof() ? "bof" : "-");
        } else if (*c == 'n' ? f.next() : f.previous()) {
          // The position tells twins apart, which the name alone cannot.
          seen.push_back(name_of(f) + "@" + std::to_string(f.position()));
        } else {
          // A failed step is logged and the walk goes on, so turning back from an end is compared
          // too.
          seen.push_back("end " + std::to_string(f.errcode()));
        }
      }
      return seen;
    };
    // Counting positions from 1, the P4 twins are at 5, 14 and 23, so two walks start on a twin;
    // "Z" lies after every key.
    for (auto [pos, start] : {std::pair<long, const char*>{0, "P0"}, {5, "P4"}, {14, "P4"}, {1, "P8"}, {0, "Z"}}) {
      SCOPED_TRACE(std::string(start) + "@" + std::to_string(pos));
      // Each walk sets its own key and position first, so the order in which the two run does not
      // matter.
      EXPECT_EQ(walk(true, pos, start), walk(false, pos, start));
    }
  }
  in_dir.reset();
  fs::remove_all(dir);
  if (GetParam()) testing_support::pg_exec("DROP SCHEMA \"" + schema + "\" CASCADE", conninfo);
}
