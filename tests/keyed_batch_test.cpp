#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "data/files.hpp"
#include "platform/keyed_file.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;
using platform::KeyedFile;

namespace {

void add(KeyedFile& f, const char* name) {
  f.clear();
  std::memcpy(f.buffer(), name, std::strlen(name));
  ASSERT_TRUE(f.add()) << f.errtext();
}

std::string name_of(const KeyedFile& f) { return std::string(platform::trim_right({f.buffer(), 15})); }

}  // namespace

TEST(ReadBatch, ReadsInABatchThenAnotherStationsChangeAtTheNext) {
  const fs::path dir = fs::temp_directory_path() / ("talven-batch-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path here = fs::current_path();
  fs::current_path(dir);
  {
    KeyedFile a(data::printers_layout(), "station-A"), b(data::printers_layout(), "station-B");
    ASSERT_TRUE(a.create());
    ASSERT_TRUE(a.share());
    ASSERT_TRUE(b.share());
    add(b, "LASER2");
    add(b, "LASER3");
    {
      KeyedFile::ReadBatch batch(a);
      KeyedFile::ReadBatch nested(a);
      a.set();
      ASSERT_TRUE(a.next());
      EXPECT_EQ(name_of(a), "LASER2");
      ASSERT_TRUE(a.next());
      EXPECT_EQ(name_of(a), "LASER3");
      EXPECT_TRUE(a.eof());
    }
    add(b, "LASER1");  // the batch is over: the other station may write
    KeyedFile::ReadBatch batch(a);
    a.set();
    ASSERT_TRUE(a.next());
    EXPECT_EQ(name_of(a), "LASER1");
  }
  KeyedFile closed(data::printers_layout(), "station-C");
  { KeyedFile::ReadBatch nothing(closed); }
  EXPECT_FALSE(closed.is_open());
  fs::current_path(here);
  fs::remove_all(dir);
}
