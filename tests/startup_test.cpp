// Start-up: opening the data files (creating them, rebuilding their keys, stopping on files that
// cannot be used) up to the main screen.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "app/talven.hpp"
#include "screen/window.hpp"
#include "support/scenario.hpp"

using platform::attr;
using platform::Headless;
using platform::Key;
using namespace testing_support;

namespace {

const std::string kTitle = "ZEL DISK AUDIT USING THE NETWARE 'NDIR' COMMAND";

bool main_screen_shown() { return text_at(6, 17, int(kTitle.size())) == kTitle; }

// Every cell outside the main window (rows 5-20, columns 6-75) is a light grey blank.
void expect_blank_around_main_window() {
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) {
      if (r >= 5 && r <= 20 && c >= 6 && c <= 75) continue;
      const auto& cell = platform::Screen::get().grid().at(r, c);
      ASSERT_TRUE(cell.ch == ' ' && cell.attr == attr(7, 0)) << "cell " << r << "," << c << "\n" << dump();
    }
}

std::string index_sql() {
  return query_sql("QUERY.DAT", "SELECT sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL");
}

class Startup : public Scenario {};

TEST_F(Startup, NeitherFilePresentCreatesBothAndShowsAnEmptyList) {
  Headless h;
  bool seen = false;
  h.then([&] {
     seen = true;
     EXPECT_TRUE(fs::exists("QUERY.DAT"));
     EXPECT_TRUE(fs::exists("PRINTERS.DAT"));
     EXPECT_TRUE(main_screen_shown()) << dump();
     expect_blank_around_main_window();
     for (int r = 10; r <= 15; ++r) EXPECT_EQ(text_at(r, 7, 68), std::string(68, ' ')) << "list row " << r - 9;
   })
      .press(Key::Esc);
  talven::TALVEN();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(h.ran_out());  // Esc on the empty list ended the program
  EXPECT_TRUE(stored().empty());
  // Both files are ours and shared normally by the next station.
  platform::KeyedFile p(data::printers_layout(), "next");
  EXPECT_TRUE(p.share()) << p.errtext();
}

TEST_F(Startup, OnlyTheMissingPrintersFileIsCreated) {
  make_files({{"MONTHLY", "MONTH END", "NDIR SYS:"}}, /*printers=*/false);
  ASSERT_FALSE(fs::exists("PRINTERS.DAT"));
  Headless h;
  h.then([&] {
     EXPECT_TRUE(fs::exists("PRINTERS.DAT"));
     EXPECT_EQ(text_at(10, 8, 15), "MONTHLY        ") << dump();
     EXPECT_EQ(text_at(10, 24, 9), "MONTH END");
     expect_blank_around_main_window();
   })
      .press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(stored(), std::vector<std::string>{"MONTHLY|MONTH END|NDIR SYS:"});
}

// Keys damaged as a station failing in the middle of a write leaves them: rebuilt on start-up.
TEST_F(Startup, DamagedKeysAreRebuiltAndTheProgramGoesOn) {
  struct Case {
    const char* what;
    const char* sql;
  } cases[] = {
      {"key index gone", nullptr},
      {"stored key value out of date", "UPDATE QUERY SET FILENAM_KEY = CAST('ZZZ' AS BLOB) WHERE QUERYFIL LIKE 'ALPHA%'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("QUERY.DAT");
    make_files({{"BRAVO", "SECOND", "NDIR B"}, {"ALPHA", "FIRST", "NDIR A"}});
    const std::string good_index = index_sql();
    ASSERT_NE(good_index, "<none>");
    if (c.sql) {
      ASSERT_EQ(exec_sql("QUERY.DAT", c.sql), SQLITE_OK);
    } else {
      const std::string name = query_sql("QUERY.DAT", "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL");
      ASSERT_EQ(exec_sql("QUERY.DAT", "DROP INDEX \"" + name + "\""), SQLITE_OK);
    }
    {
      platform::KeyedFile probe(data::query_layout(), "probe");
      ASSERT_FALSE(probe.share());
      ASSERT_EQ(probe.errcode(), 46) << probe.errtext();
    }
    Headless h;
    bool seen = false;
    h.then([&] {
       seen = true;
       // The list reads in key order again: the rebuilt key works.
       EXPECT_EQ(text_at(10, 8, 5), "ALPHA") << dump();
       EXPECT_EQ(text_at(11, 8, 5), "BRAVO");
       expect_blank_around_main_window();  // the rebuild's status line is gone too
     })
        .press(Key::CtrlEsc);
    talven::TALVEN();
    EXPECT_TRUE(seen);
    EXPECT_EQ(index_sql(), good_index);
    platform::KeyedFile after(data::query_layout(), "after");
    EXPECT_TRUE(after.share()) << after.errtext();
    after.close();
    data::QUERY().close();
    data::PRINTERS().close();
  }
}

// A rebuild that cannot finish stops the program; the stop box shows while the status line
// still tells of the rebuild in reverse colours.
TEST_F(Startup, FailedRebuildStopsWithTheRebuildStatusLineInReverse) {
  make_files({{"ALPHA", "FIRST", "NDIR A"}, {"BRAVO", "SECOND", "NDIR B"}}, /*printers=*/false);
  // Two records with the same name: the unique key cannot be built.
  ASSERT_EQ(exec_sql("QUERY.DAT", "UPDATE QUERY SET QUERYFIL = 'ALPHA          ' WHERE QUERYFIL LIKE 'BRAVO%'"),
            SQLITE_OK);
  Headless h;
  bool seen = false;
  h.then([&] {
     seen = true;
     EXPECT_EQ(stop_message(), "Cannot Build QUERY.DAT" + std::string(55, ' ') + " - Error: CREATES DUPLICATE KEY");
     const std::string status = "REBUILDING KEY FILES FOR QUERY.DAT";
     const int lead = (81 - int(status.size())) / 2;
     EXPECT_EQ(text_at(25, 1, 80), std::string(size_t(lead), ' ') + status + std::string(size_t(80 - lead - int(status.size())), ' '));
     EXPECT_TRUE(colour_of_span(25, 1, 80, attr(0, 7))) << dump();
   })
      .press(Key::Esc);
  talven::TALVEN();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(h.ran_out());
  EXPECT_FALSE(fs::exists("PRINTERS.DAT"));  // the program ended at the stop
}

// What the user saw of a start-up that stops: Enter in the stop box, then Esc.
struct StopRun {
  std::vector<std::string> messages;  // the stop box's message at each wait
  bool main_seen = false;
  bool ran_out = false;
  bool printers_made = false;
};

StopRun run_stop() {
  StopRun out;
  Headless h;
  auto at_stop = [&] {
    out.messages.push_back(stop_message());
    out.main_seen = out.main_seen || main_screen_shown();
  };
  h.then(at_stop).press(Key::Enter).then(at_stop).press(Key::Esc);
  talven::TALVEN();
  out.ran_out = h.ran_out();
  out.printers_made = fs::exists("PRINTERS.DAT");
  data::QUERY().close();
  return out;
}

void expect_stop(const StopRun& run, const std::string& error) {
  const std::string expected = "Cannot Share QUERY.DAT" + std::string(55, ' ') + " - Error: " + error;
  // The same stop before and after Enter; nothing waited for a key after Esc, so the main
  // screen never came; the program ended before it opened PRINTERS.
  EXPECT_EQ(run.messages, (std::vector<std::string>{expected, expected}));
  EXPECT_FALSE(run.main_seen);
  EXPECT_FALSE(run.ran_out);
  EXPECT_FALSE(run.printers_made);
}

// Files that cannot be shared at all: the stop names the file at its full 64 characters and the
// platform's error; Enter brings the same stop back, Esc ends the program before the main screen.
TEST_F(Startup, FileThatIsNotADataFileStopsTheProgram) {
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a directory", [] { fs::create_directory("QUERY.DAT"); }},
      {"a text file", [] { std::ofstream("QUERY.DAT") << "QUERY NAME,DESCRIPTION\nMONTHLY,MONTH END\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all("QUERY.DAT", ec);
    c.make();
    const std::string before = fs::is_directory("QUERY.DAT") ? std::string() : slurp("QUERY.DAT");
    StopRun run = run_stop();
    expect_stop(run, "NOT A DATA FILE");
    if (!before.empty()) {
      EXPECT_EQ(slurp("QUERY.DAT"), before);  // never changed
    }
  }
}

// No permission on QUERY.DAT. Run in a child process as an unprivileged user when the tests run
// as root (root may open any file).
TEST_F(Startup, FileWithoutPermissionStopsWithAccessDenied) {
  make_files({{"MONTHLY", "MONTH END", "NDIR SYS:"}}, /*printers=*/false);
  fs::permissions("QUERY.DAT", fs::perms::none);
  fs::permissions(dir_, fs::perms::all);
  const fs::path result = dir_ / "result.txt";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    if (::access("QUERY.DAT", R_OK) == 0) ::_exit(4);  // the precondition does not hold
    StopRun run = run_stop();
    std::ofstream out(result);
    for (const auto& m : run.messages) out << m << "\n";
    out << run.main_seen << run.ran_out << run.printers_made << "\n";
    out.close();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3: cannot drop privileges, 4: the file is still readable";
  std::ifstream in(result);
  StopRun run;
  std::string line;
  for (int i = 0; i < 2 && std::getline(in, line); ++i) run.messages.push_back(line);
  std::getline(in, line);
  ASSERT_EQ(line.size(), 3u);
  run.main_seen = line[0] == '1';
  run.ran_out = line[1] == '1';
  run.printers_made = line[2] == '1';
  expect_stop(run, "ACCESS DENIED");
}

// A first start that cannot create QUERY.DAT stops with the failure's own text, and leaves
// nothing that stops the next start once the cause is gone.
TEST_F(Startup, FirstStartThatCannotCreateStopsWithItsCauseAndTheNextStartWorks) {
  struct Case {
    const char* what;
    std::function<bool()> block;  // false: cannot be arranged here
    std::function<void()> unblock;
    const char* error;
  } cases[] = {
      {"read-only directory",
       [&] {
         const std::string d = dir_.string();
         if (::mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
         if (::mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
           ::umount2(d.c_str(), MNT_DETACH);
           return false;
         }
         fs::current_path(dir_);  // into the read-only view
         return true;
       },
       [&] {
         fs::current_path("/");
         ::umount2(dir_.string().c_str(), MNT_DETACH);
         fs::current_path(dir_);
       },
       "ACCESS DENIED"},
      {"full disk",
       [] {
         platform::keyed_fault::fail_nth(platform::keyed_fault::Call::Write, 1,
                                         platform::keyed_fault::Fault::DiskFull);
         return true;
       },
       [] { platform::keyed_fault::clear(); }, "DISK FULL"},
  };
  std::string not_arranged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.block()) {
      not_arranged += std::string(" ") + c.what;
      continue;
    }
    StopRun run = run_stop();
    c.unblock();
    const std::string expected =
        "Cannot Create QUERY.DAT" + std::string(55, ' ') + " - Error: " + c.error;
    EXPECT_EQ(run.messages, (std::vector<std::string>{expected, expected}));
    EXPECT_FALSE(run.main_seen);
    EXPECT_FALSE(fs::exists("QUERY.DAT"));
    Headless h;
    bool seen = false;
    h.then([&] { seen = main_screen_shown(); }).press(Key::Esc);
    talven::TALVEN();
    EXPECT_TRUE(seen) << dump();
    data::QUERY().close();
    data::PRINTERS().close();
    for (auto n : {"QUERY.DAT", "PRINTERS.DAT"}) fs::remove(n);
  }
  if (!not_arranged.empty()) GTEST_SKIP() << "cannot be arranged here:" << not_arranged;
}

// A name in TALVEN.INI that is no setting is told in a stop box before any data file is opened:
// Enter goes on to the main screen as without it (the files here, for a typo of DATABASE=), Esc
// ends the program with the notice as its stop. A file of known names shows no box.
TEST_F(Startup, AnUnknownSettingIsToldOnceBeforeTheFilesAreOpened) {
  const std::string notice = "UNKNOWN SETTINGS IN TALVEN.INI IGNORED: DATABSE, SHEMA";
  std::ofstream("TALVEN.INI") << "DATABSE=host=db\nShema=audit\nSERVER_VOLUME_PREFIX=ZEL/SYS\n";
  {
    Headless h;
    std::vector<std::string> boxes;
    bool files_before_box = true, main_seen = false;
    h.then([&] {
       boxes.push_back(stop_message());
       files_before_box = fs::exists("QUERY.DAT") || fs::exists("PRINTERS.DAT");
     })
        .press(Key::Enter)
        .then([&] {
          main_seen = main_screen_shown();
          boxes.push_back(stop_message());
          expect_blank_around_main_window();
        })
        .press(Key::Esc);
    talven::TALVEN();
    EXPECT_EQ(boxes, (std::vector<std::string>{notice, "<no stop box>"}));
    EXPECT_FALSE(files_before_box);
    EXPECT_TRUE(main_seen) << dump();
    EXPECT_FALSE(h.ran_out());
    EXPECT_TRUE(fs::exists("QUERY.DAT"));  // the files here: the unknown DATABSE= changed nothing
    EXPECT_EQ(platform::Screen::get().stop_text(), "");
  }
  {
    Headless h;
    std::string box;
    h.then([&] { box = stop_message(); }).press(Key::Esc);
    talven::TALVEN();
    EXPECT_EQ(box, notice);
    EXPECT_EQ(platform::Screen::get().stop_text(), notice);
    EXPECT_FALSE(h.ran_out());
  }
  std::ofstream("TALVEN.INI", std::ios::trunc) << "SERVER_VOLUME_PREFIX=ZEL/SYS\n";
  {
    Headless h;
    bool main_seen = false;
    h.then([&] { main_seen = main_screen_shown() && stop_message() == "<no stop box>"; }).press(Key::Esc);
    talven::TALVEN();
    EXPECT_TRUE(main_seen) << dump();
  }
}

}  // namespace
