#include "platform/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

class Settings : public testing_support::TempDirTest {
 protected:
  Settings() : TempDirTest("talven-ini.") {}
  void SetUp() override {
    TempDirTest::SetUp();
    work_in();
  }
  static void write_ini(const std::string& text) {
    std::ofstream out("TALVEN.INI", std::ios::binary | std::ios::trunc);
    out << text;
  }
};

TEST_F(Settings, DefaultWithoutTheFile) { EXPECT_EQ(platform::server_volume_prefix(), "ZEL/SYS"); }

TEST_F(Settings, ValueFromTheFileInTheCurrentDirectory) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"SERVER_VOLUME_PREFIX=FS1/VOL\n", "FS1/VOL"},
      {"SERVER_VOLUME_PREFIX=FS1/VOL", "FS1/VOL"},
      {"SERVER_VOLUME_PREFIX=FS1/VOL\r\n", "FS1/VOL"},
      {"  server_volume_prefix = abc/def  \n", "abc/def"},
      {"; comment\n[talven]\nOTHER=X\nSERVER_VOLUME_PREFIX=A/B\nSERVER_VOLUME_PREFIX=C/D\n", "A/B"},
      {"# SERVER_VOLUME_PREFIX=NO/NO\n", "ZEL/SYS"},
      {"SERVER_VOLUME=NO/NO\nPREFIX=NO/NO\n", "ZEL/SYS"},
      {"SERVER_VOLUME_PREFIX=\n", "ZEL/SYS"},
      {"", "ZEL/SYS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_ini(c.file);
    EXPECT_EQ(platform::server_volume_prefix(), c.want);
  }
}

TEST_F(Settings, AChangedFileIsSeenAtOnce) {
  write_ini("SERVER_VOLUME_PREFIX=ONE/SYS\n");
  EXPECT_EQ(platform::server_volume_prefix(), "ONE/SYS");
  write_ini("SERVER_VOLUME_PREFIX=TWO/SYS\n");
  EXPECT_EQ(platform::server_volume_prefix(), "TWO/SYS");
  fs::remove("TALVEN.INI");
  EXPECT_EQ(platform::server_volume_prefix(), "ZEL/SYS");
}

TEST_F(Settings, UnknownNamesAreNamedOnceInCapitals) {
  struct Case {
    const char* file;
    const char* notice;
  } cases[] = {
      {"", ""},
      {"DATABASE=host=db\nschema=audit\nserver_volume_prefix=A/B\nHISTORY_RUNS=5\nGroup_Access=ON\n", ""},
      {"; DATABSE=x\n# SHEMA=y\n[TALVEN]\nno equals sign\n=value without a name\n", ""},
      {"DATABSE=host=db\n", "UNKNOWN SETTING IN TALVEN.INI IGNORED: DATABSE"},
      {"  databse = host=db \r\nSERVER_VOLUME_PREFIX=A/B\nShema=x\nDATABSE=again\n",
       "UNKNOWN SETTINGS IN TALVEN.INI IGNORED: DATABSE, SHEMA"},
  };
  for (const auto& c : cases) {
    write_ini(c.file);
    EXPECT_EQ(platform::unknown_settings_notice(), c.notice) << testing::PrintToString(std::string(c.file));
  }
  // An unknown name changes no value: the typo of DATABASE= leaves the files here.
  write_ini("DATABSE=host=db\n");
  EXPECT_EQ(platform::database_setting().conninfo, "");
}

}  // namespace
