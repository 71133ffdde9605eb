// The run history where the user meets it: the report build that adds a run (F2 on the screen,
// "talven run"), what a build that fails adds (nothing) and what a history that cannot be
// written shows, and "talven history", "changes" and "owners" on a tree that changes between
// two runs of the real NDIR.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/files.hpp"
#include "data/history.hpp"
#include "platform/headless.hpp"
#include "platform/screen.hpp"
#include "report/report.hpp"
#include "shell/globals.hpp"
#include "store/keyed_file.hpp"
#include "support/scenario.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::read_all;
using platform::Headless;
using platform::Key;
using platform::Screen;

namespace {

// The name NDIR shows as the owner of the files this test makes.
std::string owner_shown() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_name[0] ? pw->pw_name : std::to_string(::getuid());
}

void sized(const fs::path& p, std::uintmax_t size) {
  std::ofstream(p, std::ios::binary | std::ios::app).close();
  fs::resize_file(p, size);
}

using testing_support::Ran;

class HistoryCommands : public testing_support::TempDirTest {
 protected:
  HistoryCommands() : TempDirTest("talven-history-cli-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = fs::canonical(dir_);
    data_ = dir_ / "data";
    tree_ = dir_ / "tree";
    fs::create_directories(data_);
    fs::create_directories(tree_ / "sub");
    work_in(data_);
    platform::KeyedFile q(data::query_layout(), "setup");
    ASSERT_TRUE(q.create()) << q.errtext();
    ASSERT_TRUE(q.share()) << q.errtext();
    for (const char* name : {"MONTHLY", "EMPTY"}) {
      auto* rec = reinterpret_cast<data::QueRecord*>(q.buffer());
      q.clear();
      data::assign(rec->QUERYFIL, 15, name);
      data::assign(rec->QUERYDES, 50, "Big files");
      data::assign(rec->QUERYLIN1, 60, "NDIR " + tree_.string() + " /SUB");
      ASSERT_TRUE(q.add()) << q.errtext();
    }
    q.close();
    platform::KeyedFile p(data::printers_layout(), "setup");
    ASSERT_TRUE(p.create()) << p.errtext();
  }
  void TearDown() override {
    leave();
    data::QUERY().close();
    data::PRINTERS().close();
    Screen::get().reset();
    std::error_code ec;
    fs::permissions(data_, fs::perms::owner_all, fs::perm_options::add, ec);
    TempDirTest::TearDown();
  }

  // The program with these arguments in the data directory, standard input from /dev/null.
  Ran talven(const std::string& args) { return testing_support::run_talven(data_, args, dir_); }

  fs::path data_, tree_;
};

// Two runs of a tree that changes in between: exactly the big files that appeared, grew and
// went (a file that fell below 2000000 bytes goes; one of a known name in another directory is
// new), and the owner's totals with their change.
TEST_F(HistoryCommands, TwoRunsOfAChangingTreeGiveExactlyTheNewGrownAndGoneFiles) {
  const std::string t = tree_.string(), u = owner_shown();
  sized(tree_ / "a.bin", 3000000);
  sized(tree_ / "b.bin", 2500000);
  sized(tree_ / "c.bin", 2200000);
  sized(tree_ / "small.txt", 10);
  sized(tree_ / "sub" / "a.bin", 2000000);  // at the limit: not a big file
  Ran r = talven("run MONTHLY");
  ASSERT_EQ(r.code, 0) << r.err;

  sized(tree_ / "a.bin", 4000000);
  fs::remove(tree_ / "b.bin");
  fs::resize_file(tree_ / "c.bin", 1900000);
  sized(tree_ / "d.bin", 2100000);
  fs::resize_file(tree_ / "sub" / "a.bin", 2000001);
  r = talven("run monthly");
  ASSERT_EQ(r.code, 0) << r.err;

  auto change = [&](const std::string& kind, const std::string& dir, const std::string& name, long long size,
                    long long before, long long diff) {
    return "  {\"kind\": \"" + kind + "\", \"directory\": \"" + dir + "\", \"name\": \"" + name +
           "\", \"size\": " + std::to_string(size) + ", \"before\": " + std::to_string(before) +
           ", \"change\": " + std::to_string(diff) + ", \"owner\": \"" + u + "\"}";
  };
  r = talven("changes MONTHLY --json");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"query\": \"MONTHLY\", \"run\": 2, \"before\": 1, \"changes\": [\n" +
                       change("new", t, "d.bin", 2100000, 0, 2100000) + ",\n" +
                       change("new", t + "/sub", "a.bin", 2000001, 0, 2000001) + ",\n" +
                       change("grown", t, "a.bin", 4000000, 3000000, 1000000) + ",\n" +
                       change("gone", t, "b.bin", 2500000, 2500000, -2500000) + ",\n" +
                       change("gone", t, "c.bin", 2200000, 2200000, -2200000) + "\n]}\n");
  // The first run against none: every big file is new.
  r = talven("changes MONTHLY 1 --json");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"query\": \"MONTHLY\", \"run\": 1, \"before\": null, \"changes\": [\n" +
                       change("new", t, "a.bin", 3000000, 0, 3000000) + ",\n" +
                       change("new", t, "b.bin", 2500000, 0, 2500000) + ",\n" +
                       change("new", t, "c.bin", 2200000, 0, 2200000) + "\n]}\n");
  r = talven("owners MONTHLY --json");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"query\": \"MONTHLY\", \"run\": 2, \"before\": 1, \"owners\": [\n  {\"owner\": \"" + u +
                       "\", \"files\": 5, \"bytes\": 10000011, \"files_change\": 0, \"bytes_change\": 300001, "
                       "\"new\": false}\n]}\n");

  // The plain tables: a line naming the runs compared, a heading line, columns aligned.
  r = talven("changes MONTHLY");
  EXPECT_EQ(r.code, 0) << r.err;
  const size_t first_end = r.out.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(r.out.rfind("MONTHLY: run 2 of ", 0), 0u) << r.out;
  EXPECT_NE(r.out.substr(0, first_end).find(" against run 1 of "), std::string::npos) << r.out;
  const std::string ow = u + std::string(u.size() < 5 ? 5 - u.size() : 0, ' ');
  const std::string oh = "OWNER" + std::string(u.size() > 5 ? u.size() - 5 : 0, ' ');
  EXPECT_EQ(r.out.substr(first_end + 1),
            "CHANGE      BYTES     BEFORE  DIFFERENCE  " + oh + "  FILE\n"
            "new     2,100,000          0  +2,100,000  " + ow + "  " + t + "/d.bin\n"
            "new     2,000,001          0  +2,000,001  " + ow + "  " + t + "/sub/a.bin\n"
            "grown   4,000,000  3,000,000  +1,000,000  " + ow + "  " + t + "/a.bin\n"
            "gone            -  2,500,000  -2,500,000  " + ow + "  " + t + "/b.bin\n"
            "gone            -  2,200,000  -2,200,000  " + ow + "  " + t + "/c.bin\n");

  r = talven("history MONTHLY --json");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("{\"run\": 2, "), std::string::npos) << r.out;
  EXPECT_LT(r.out.find("{\"run\": 2, "), r.out.find("{\"run\": 1, "));
  EXPECT_NE(r.out.find("\"lines_per_page\": 59, \"lines\": 15, \"files\": 5, \"bytes\": 10000011, \"unusual\": 3}"),
            std::string::npos)
      << r.out;
  r = talven("history MONTHLY");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string heading = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(heading.rfind("RUN  DATE AND TIME     FILES  TOTAL BYTES  UNUSUAL  LINES  PAGE  STATION ", 0), 0u) << heading;
  EXPECT_EQ(heading.substr(heading.size() - 8), "  GROWTH");
  // Each run's bar of blocks, scaled to the largest total: 20 blocks for 10,000,011 bytes, and
  // 9,700,010 bytes round up to 20 as well.
  std::string bar;
  for (int i = 0; i < 20; ++i) bar += "\xe2\x96\x88";
  EXPECT_NE(r.out.find("  " + bar + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(bar + "\xe2"), std::string::npos) << r.out;
}

TEST_F(HistoryCommands, WrongUseAndMissingRunsHaveTheirExitCodes) {
  sized(tree_ / "a.bin", 3000000);
  ASSERT_EQ(talven("run MONTHLY").code, 0);
  struct Case {
    const char* args;
    int code;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"history", 2, "talven: history needs a query name\nTry 'talven --help'\n"},
      {"history MONTHLY 1", 2, "talven: unexpected argument: 1\nTry 'talven --help'\n"},
      {"changes MONTHLY 0", 2, "talven: a run is given by its number: 0\nTry 'talven --help'\n"},
      {"owners MONTHLY x --json", 2, "talven: a run is given by its number: x\nTry 'talven --help'\n"},
      {"owners MONTHLY 1 2", 2, "talven: unexpected argument: 2\nTry 'talven --help'\n"},
      {"history NOSUCH", 1, "talven: no such query: NOSUCH\n"},
      {"changes MONTHLY 99", 1, "talven: no such run of MONTHLY: 99\n"},
      {"owners EMPTY", 1, "talven: no runs of EMPTY are kept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Ran r = talven(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  Ran r = talven("history EMPTY");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No runs of EMPTY are kept yet.\n");
  r = talven("history empty --json");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[]\n");
}

// A build that fails keeps no run; a run that cannot be kept leaves the report built, says so
// and exits 5.
TEST_F(HistoryCommands, AFailedBuildKeepsNoRunAndAFailedRunKeepsTheReport) {
  sized(tree_ / "a.bin", 3000000);
  fs::create_directories(data_ / "MONTHLY.ERR");
  Ran r = talven("run MONTHLY");
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_FALSE(fs::exists(data_ / "HISTORY.DAT"));
  fs::remove_all(data_ / "MONTHLY.ERR");

  std::ofstream(data_ / "HISTORY.DAT") << "these are not the runs\n";
  r = talven("run MONTHLY");
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "talven: Cannot Write HISTORY.DAT - Error: NOT A DATA FILE; the report is built, its run is not kept\n");
  EXPECT_EQ(read_all(data_ / "MONTHLY.QRY").substr(0, 82), std::string(80, '*') + "\r\n");
  EXPECT_EQ(read_all(data_ / "HISTORY.DAT"), "these are not the runs\n");
  r = talven("history MONTHLY");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "talven: Cannot Read " + (fs::canonical(data_) / "HISTORY.DAT").string() + " - Error: NOT A DATA FILE\n");
}

// Two stations running the same query at once: two whole runs. (Their commands write the same
// output file, so a build may read the other's report, or a listing the other's command has
// just begun anew: each run is kept whole as its station read it.)
TEST_F(HistoryCommands, TwoStationsRunningAtOnceKeepTwoWholeRuns) {
  for (int i = 0; i < 30; ++i) sized(tree_ / ("big" + std::to_string(i) + ".bin"), 2000001 + i);
  const std::string talven = "'" + std::string(TALVEN_BUILD_DIR) + "/talven' run MONTHLY </dev/null >/dev/null 2>&1";
  const std::string both = "cd '" + data_.string() + "' && { " + talven + " & a=$!; " + talven +
                           " & b=$!; wait $a && wait $b; }";
  ASSERT_EQ(std::system(both.c_str()), 0);
  std::vector<data::HistoryRun> runs;
  ASSERT_EQ(data::history_runs("MONTHLY", &runs), 0);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].station, runs[1].station);
  for (const data::HistoryRun& listed : runs) {
    data::HistoryRun run;
    ASSERT_EQ(data::history_run("MONTHLY", listed.id, &run), 0);
    ASSERT_EQ(run.big_files.size(), size_t(run.file_count));
    long long bytes = 0;
    for (const data::BigFile& f : run.big_files) {
      EXPECT_EQ(f.size, 2000001 + std::stoi(f.name.substr(3))) << f.name;
      bytes += f.size;
    }
    EXPECT_EQ(run.total_bytes, bytes);
  }
}

// Two runs of the same query at once, round after round, each exit 0: the output file holds one
// whole report (one title page) of one run's own listing, and each run's history is its own
// listing's, not the other's report; no file of either run is left behind.
TEST_F(HistoryCommands, TwoRunsAtOnceEachBuildFromTheirOwnListing) {
  {
    platform::KeyedFile q(data::query_layout(), "setup");
    ASSERT_TRUE(q.share()) << q.errtext();
    auto* rec = reinterpret_cast<data::QueRecord*>(q.buffer());
    q.clear();
    data::assign(rec->QUERYFIL, 15, "ROUNDS");
    // Each run lists a number of lines of its own (by its shell's process id), and says how many.
    const std::string command =
        "n=$(( $$ % 40 + 5 )); i=0; while [ $i -lt $n ]; do echo LINE $i; i=$((i+1)); done; echo $n >> COUNTS; sleep 0.2";
    data::assign(rec->QUERYLIN1, 60, command.substr(0, 60));
    data::assign(rec->QUERYLIN2, 60, command.substr(60, 60));
    ASSERT_TRUE(q.add()) << q.errtext();
  }
  const std::string talven = "'" + std::string(TALVEN_BUILD_DIR) + "/talven' run ROUNDS </dev/null >/dev/null 2>&1";
  const std::string both = "cd '" + data_.string() + "' && { " + talven + " & a=$!; " + talven +
                           " & b=$!; wait $a && wait $b; }";
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(data_ / "COUNTS");
    ASSERT_EQ(std::system(both.c_str()), 0);
    std::vector<long long> counts;
    std::istringstream said(read_all(data_ / "COUNTS"));
    for (long long n; said >> n;) counts.push_back(n);
    ASSERT_EQ(counts.size(), 2u);

    const std::string report = read_all(data_ / "ROUNDS.QRY");
    size_t titles = 0, lines = 0;
    for (size_t at = 0; (at = report.find(" ZEL - LAN Disk Audit Report - Run: ", at)) != std::string::npos; ++at) ++titles;
    for (size_t at = 0; (at = report.find("\r\nLINE ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(titles, 1u);
    EXPECT_TRUE(lines == size_t(counts[0]) || lines == size_t(counts[1])) << lines;

    std::vector<data::HistoryRun> runs;
    ASSERT_EQ(data::history_runs("ROUNDS", &runs), 0);
    ASSERT_EQ(runs.size(), size_t(2 * round));
    std::vector<long long> kept = {runs[0].line_count, runs[1].line_count};
    std::sort(kept.begin(), kept.end());
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(kept, counts);
    for (const auto& e : fs::directory_iterator(data_)) {
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "ROUNDS.QRY" || name == "ROUNDS.ERR" || !name.starts_with("ROUNDS.")) << name;
    }
  }
}

// F2's build on the screen: the run kept with the page length, and a history that cannot be
// written in the stop box, the report built all the same.
TEST_F(HistoryCommands, TheScreensBuildKeepsItsRunOrSaysWhyNot) {
  using namespace talven;
  const std::string long_name = "a-name-long-enough-to-reach-past-column-eighty-of-the-listing.iso";
  data::QueRecord& q = data::QUE();
  data::assign(q.QUERYFIL, 15, "MONTHLY");
  set_text(OUTPUT_FILE, "MONTHLY.QRY");
  LINES_PER_PAGE = 66;
  const std::string line = "a-name-long-en...     3,000,000  2026-12-01 10:00 alice        " + long_name;
  std::ofstream("MONTHLY.QRY", std::ios::binary) << "ZEL/SYS:/srv\n" << line << "\n";
  {
    Headless h;
    O_SETUPFIL();
    EXPECT_FALSE(h.ran_out());
  }
  EXPECT_EQ(history_error(), 0);
  std::vector<data::HistoryRun> runs;
  ASSERT_EQ(data::history_runs("MONTHLY", &runs), 0);
  ASSERT_EQ(runs.size(), 1u);
  data::HistoryRun run;
  ASSERT_EQ(data::history_run("MONTHLY", runs[0].id, &run), 0);
  EXPECT_EQ(run.query, "MONTHLY");
  EXPECT_EQ(run.lines_per_page, 66);
  EXPECT_EQ(run.line_count, 2);
  EXPECT_EQ(run.unusual_count, 1);
  ASSERT_EQ(run.big_files.size(), 1u);
  EXPECT_EQ(run.big_files[0].name, long_name);
  EXPECT_EQ(run.big_files[0].directory, "/srv");
  EXPECT_EQ(run.station, data::history_station());

  fs::remove("HISTORY.DAT");
  fs::create_directories("HISTORY.DAT");
  std::ofstream("MONTHLY.QRY", std::ios::binary) << line << "\n";
  Headless h;
  h.then([] {
    EXPECT_EQ(testing_support::stop_message(),
              "Cannot Write HISTORY.DAT - Error: NOT A DATA FILE; the report is built, its run is not kept");
  });
  h.press(Key::Enter);
  O_SETUPFIL();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(history_error(), 36);
  EXPECT_FALSE(Screen::get().quitting());
  EXPECT_EQ(read_all("MONTHLY.QRY").substr(0, 82), std::string(80, '*') + "\r\n");
}

}  // namespace
