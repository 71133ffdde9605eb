// The access of the files the program makes in the data directory: group-readable and
// group-writable where the directory is group-writable (or GROUP_ACCESS=ON), the umask alone
// elsewhere; files replaced by a rename, never emptied in place; and the text that names a file
// that refuses us.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/files.hpp"
#include "data/history.hpp"
#include "platform/system.hpp"
#include "store/keyed_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDirTest;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

class GroupAccess : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    work_in();
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    TempDirTest::TearDown();
  }
  mode_t old_umask_ = 022;
};

TEST_F(GroupAccess, NewFilesTakeTheGroupsAccessFromTheDirectory) {
  const struct {
    mode_t dir;
    const char* setting;  // GROUP_ACCESS= in TALVEN.INI (nullptr: no line)
    mode_t umask;
    mode_t expected;
  } cases[] = {
      {02775, nullptr, 022, 0664},      {02775, nullptr, 077, 0660},  {02770, "directory", 027, 0660},
      {0755, nullptr, 022, 0644},       {0755, nullptr, 077, 0600},   {0775, "", 022, 0664},
      {0755, "ON", 022, 0664},          {02775, "OFF", 022, 0644},    {02775, "off", 077, 0600},
      {02775, "SOMETIMES", 077, 0660},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "directory " << c.dir << ", setting "
                                    << (c.setting ? c.setting : "(none)") << ", umask " << c.umask);
    const fs::path sub = dir_ / ("d" + std::to_string(n++));
    fs::create_directory(sub);
    ASSERT_EQ(::chmod(sub.c_str(), c.dir), 0);
    fs::current_path(sub);
    if (c.setting) std::ofstream("TALVEN.INI") << "GROUP_ACCESS=" << c.setting << "\n";
    ::umask(c.umask);

    int fd = platform::create_new_file("MADE.TXT", O_WRONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode_of("MADE.TXT"), c.expected) << "create_new_file";
    EXPECT_LT(platform::create_new_file("MADE.TXT", O_WRONLY), 0);
    EXPECT_EQ(errno, EEXIST);

    fd = platform::replace_file("REPORT.QRY", O_RDWR);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode_of("REPORT.QRY"), c.expected) << "replace_file";

    fd = platform::open_lock_file("TEMP.LCK");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    ::close(fd);
    EXPECT_EQ(mode_of("TEMP.LCK"), c.expected) << "open_lock_file";

    // The data files and the run history, made as the stations make them.
    platform::KeyedFile q(data::query_layout(), "here");
    ASSERT_TRUE(q.create()) << q.errtext();
    EXPECT_EQ(mode_of("QUERY.DAT"), c.expected) << "QUERY.DAT";
    // Its journal, while a station writes, takes the file's mode.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2("QUERY.DAT", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE; BEGIN; DELETE FROM \"QUERY\";", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(mode_of("QUERY.DAT-journal"), c.expected) << "QUERY.DAT-journal";
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    data::HistoryRun run;  // the first run kept makes the run history
    run.query = "MONTHLY";
    ASSERT_EQ(data::history_add(&run, 1), 0);
    EXPECT_EQ(mode_of("HISTORY.DAT"), c.expected) << "HISTORY.DAT";
    fs::current_path(dir_);
  }
}

// Another station's file is replaced, not emptied: a reader of the old one keeps it whole, and
// nothing of the new file's making is left beside it.
TEST_F(GroupAccess, AFileIsReplacedByARenameNotEmptiedInPlace) {
  put("MONTHLY.QRY", "the old report\r\n");
  ASSERT_EQ(::chmod("MONTHLY.QRY", 0444), 0);  // not writable: only a rename can replace it
  const int reader = ::open("MONTHLY.QRY", O_RDONLY);
  ASSERT_GE(reader, 0);
  const int fd = platform::replace_file("MONTHLY.QRY", O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new\r\n", 5), 5);
  ::close(fd);
  EXPECT_EQ(get("MONTHLY.QRY"), "new\r\n");
  char buf[64] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 16);
  EXPECT_EQ(std::string(buf), "the old report\r\n");
  ::close(reader);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.path().filename() != "MONTHLY.QRY" ? 100 : 1;
  EXPECT_EQ(entries, 1);

  // A device is written as it is, never replaced by a file.
  const int null_fd = platform::replace_file("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  ::close(null_fd);
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// What a refusal names: the file (owner, group, mode and what we lack), or the directory where
// the file is missing. Needs a user of its own: run as root, the test takes one.
TEST_F(GroupAccess, ARefusalNamesTheFileItsOwnerAndItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  put("QUERY.DAT", "x");
  ASSERT_EQ(::chmod("QUERY.DAT", 0644), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string dir = fs::canonical(dir_).string();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string said;
    // The file is there but not ours to write.
    platform::note_access_fault("QUERY.DAT", EACCES);
    said += platform::take_access_fault() + "\n";
    // Missing, in a directory that lets us make nothing.
    const int made = platform::create_new_file("PRINTERS.DAT", O_RDWR);
    said += std::to_string(made) + " " + platform::take_access_fault() + "\n";
    // Forgotten once told; faults of other kinds are not kept.
    platform::note_access_fault("QUERY.DAT", ENOSPC);
    said += "[" + platform::take_access_fault() + "]\n";
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const struct passwd* pw = ::getpwuid(65534);
  const std::string nobody = pw ? pw->pw_name : "65534";
  EXPECT_EQ(said, dir + "/QUERY.DAT: owner root, group root, mode 0644, not writable by " + nobody + "\n" +
                      "-1 " + dir + ": owner root, group root, mode 0755, not writable by " + nobody + "\n[]\n");
  EXPECT_FALSE(fs::exists(dir_ / "PRINTERS.DAT"));
}

}  // namespace
