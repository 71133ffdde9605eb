// The access of the files the program makes in the data directory: group-readable and
// group-writable where the directory is group-writable (or GROUP_ACCESS=ON), the umask alone
// elsewhere; files replaced by a rename, never emptied in place; and the text that names a file
// that refuses us.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "data/files.hpp"
#include "data/history.hpp"
#include "platform/system.hpp"
#include "store/keyed_file.hpp"
#include "store/sqlite_link.hpp"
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

// A station killed as it makes a file (the writers' line of a data file, a run's listing, a
// report) leaves no file of its umask's mode that the group cannot write: the file shows under
// its name only once it has the group's access. The kill comes where the file is made and not
// yet given that access.
TEST_F(GroupAccess, AStationKilledAsItMakesAFileLeavesNoneTheGroupCannotWrite) {
  ASSERT_EQ(::chmod(dir_.c_str(), 02775), 0);
  const struct {
    const char* how;
    std::function<int()> make;
  } makers[] = {
      {"create_new_file, read and write", [] { return platform::create_new_file("QUERY.LCK", O_RDWR); }},
      {"create_new_file, appending", [] { return platform::create_new_file("MONTHLY.LOG", O_WRONLY | O_APPEND); }},
      {"replace_file", [] { return platform::replace_file("MONTHLY.QRY", O_WRONLY); }},
  };
  for (const auto& m : makers) {
    SCOPED_TRACE(m.how);
    const pid_t child = ::fork();
    if (child == 0) {
      platform::test_seam::after_file_made = [] { ::_exit(0); };
      (void)m.make();
      ::_exit(1);  // the seam was not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(mode_of(e.path().string()) & 0060, 0060u) << e.path().filename() << " left without the group's access";
    // And the station's next start makes the file whole.
    const int fd = m.make();
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  for (const char* name : {"QUERY.LCK", "MONTHLY.LOG", "MONTHLY.QRY"}) EXPECT_EQ(mode_of(name), 0664u) << name;
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.is_regular_file() ? 1 : 100;
  EXPECT_EQ(entries, 3);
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

// A station killed just as SQLite made a journal leaves it empty with the umask's mode (SQLite
// gives a journal the file's mode only a moment after making it): another user of the group
// cannot open it for writing. That user's next writes must still be made (SQLite would write
// them into the journal opened read-only: a disk error), in the data files and in the run
// history; a journal with anything in it is never taken away. Needs two users of one group:
// run as root, the test takes numeric ones (no names needed).
TEST_F(GroupAccess, AnEmptyJournalLeftByAnotherUserStopsNoWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as two users of one group";
  const gid_t group = 61000 + gid_t(::getpid() % 1000);
  const uid_t a = 62000 + uid_t(::getpid() % 1000), b = a + 1000;
  ASSERT_EQ(::chown(dir_.c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 02775), 0);
  // Runs step in a child as user, umask 022; its exit status (0: all went well).
  auto as = [&](uid_t user, const std::function<int()>& step) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) ::_exit(100);
      ::umask(022);
      ::_exit(step());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  // What the killed station of user a leaves: the journal made, not yet given the file's mode.
  auto leave_journal = [&](const std::string& name, const std::string& bytes) {
    return as(a, [&] {
      const int fd = ::open((name + "-journal").c_str(), O_RDWR | O_CREAT | O_EXCL, 0664);
      if (fd < 0) return 1;
      const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
      ::close(fd);
      return ok ? 0 : 2;
    });
  };
  auto query = [](platform::KeyedFile& f, const std::string& name) {
    f.clear();
    data::assign(f.buffer(), 15, name);
  };
  ASSERT_EQ(as(a, [&] {
              platform::KeyedFile f(data::query_layout());
              if (!f.create() || !f.share()) return 1;
              query(f, "MONTHLY");
              data::assign(f.buffer() + 15, 50, "BY A");
              if (!f.add()) return 2;
              data::HistoryRun run;
              run.query = "MONTHLY";
              return data::history_add(&run, 5) == 0 ? 0 : 3;
            }),
            0);
  ASSERT_EQ(leave_journal("QUERY.DAT", ""), 0);
  ASSERT_EQ(mode_of("QUERY.DAT-journal"), 0644u);
  // User b changes the query, and adds one after another such journal of a.
  EXPECT_EQ(as(b, [&] {
              platform::KeyedFile f(data::query_layout());
              if (!f.share()) return 10 + f.errcode() % 80;
              query(f, "MONTHLY");
              if (!f.get_key()) return 10 + f.errcode() % 80;
              data::assign(f.buffer() + 15, 50, "CHANGED BY B");
              return f.put() ? 0 : 10 + f.errcode() % 80;
            }),
            0);
  ASSERT_EQ(leave_journal("QUERY.DAT", ""), 0);
  EXPECT_EQ(as(b, [&] {
              platform::KeyedFile f(data::query_layout());
              if (!f.share()) return 10 + f.errcode() % 80;
              query(f, "WEEKLY");
              return f.add() ? 0 : 10 + f.errcode() % 80;
            }),
            0);
  EXPECT_FALSE(fs::exists(dir_ / "QUERY.DAT-journal"));
  ASSERT_EQ(leave_journal("HISTORY.DAT", ""), 0);
  EXPECT_EQ(as(b, [&] {
              data::HistoryRun run;
              run.query = "MONTHLY";
              return data::history_add(&run, 5) == 0 ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(fs::exists(dir_ / "HISTORY.DAT-journal"));
  {
    platform::KeyedFile f(data::query_layout());
    ASSERT_TRUE(f.share());
    query(f, "MONTHLY");
    ASSERT_TRUE(f.get_key());
    EXPECT_EQ(std::string(f.buffer() + 15, 12), "CHANGED BY B");
    query(f, "WEEKLY");
    EXPECT_TRUE(f.get_key());
  }
  // Only an empty journal this user may not write is taken away: never one with something in
  // it (it may be one to roll back), nor one the user may write (SQLite mends its mode itself).
  const struct {
    uid_t owner;
    size_t size;
    bool stays;
  } cases[] = {{a, 0, false}, {a, 512, true}, {b, 0, true}, {b, 512, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(as(c.owner, [&] {
                const int fd = ::open("QUERY.DAT-journal", O_RDWR | O_CREAT | O_EXCL, 0664);
                const std::string bytes(c.size, '\0');
                const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
                if (fd >= 0) ::close(fd);
                return ok ? 0 : 1;
              }),
              0);
    EXPECT_EQ(as(b, [&] {
                sqlite3* db = nullptr;
                if (sqlite3_open_v2("QUERY.DAT", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
                platform::sqlite::clear_unwritable_journal(db);
                sqlite3_close(db);
                return 0;
              }),
              0);
    EXPECT_EQ(fs::exists(dir_ / "QUERY.DAT-journal"), c.stays) << c.owner << " " << c.size;
    fs::remove(dir_ / "QUERY.DAT-journal");
  }
}

}  // namespace
