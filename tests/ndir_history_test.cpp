// What the run history keeps of NDIR's listing is what the disk holds: exact sizes past what the
// columns show, files told apart by their exact names, links kept out of the totals and a file
// of several names counted once; the report of such a listing is the one its columns give.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "data/history.hpp"
#include "platform/command.hpp"
#include "report/report_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using data::BigFileChange;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file of that size, sparse: nothing written.
void sized(const fs::path& p, long long size) {
  std::ofstream(p).close();
  fs::resize_file(p, static_cast<uintmax_t>(size));
}

// A directory of its own as the current directory, where NDIR writes AUDIT.QRY.
class NdirHistory : public testing_support::TempDirTest {
 protected:
  NdirHistory() : TempDirTest("ndir_history_") {}
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    tree_ = dir_ / "Tree";
    fs::create_directories(tree_);
    fs::create_directories(dir_ / "w");
    work_in(dir_ / "w");
    platform::set_tools_dir(std::string(TALVEN_BUILD_DIR) + "/tools");
  }

  // NDIR's listing of the tree (as the run step has it written) and the run's summary of it.
  data::HistoryRun list(const std::string& options = "/SUB") {
    EXPECT_EQ(platform::run_command("NDIR " + tree_.string() + " " + options + " > AUDIT.QRY"), 0);
    listing_ = slurp("AUDIT.QRY");
    data::RunSummary summary("ZEL/SYS");
    std::istringstream in(listing_);
    for (std::string l; std::getline(in, l);) summary.add_line(l);
    return summary.take();
  }

  // The bytes of NDIR's grand total (its last line).
  long long grand_total() const {
    const size_t at = listing_.rfind(" files in all, ");
    EXPECT_NE(at, std::string::npos) << listing_;
    long long v = 0;
    for (size_t i = at + 15; i < listing_.size() && listing_[i] != ' '; ++i)
      if (listing_[i] != ',') v = v * 10 + (listing_[i] - '0');
    return v;
  }

  // The report and its unusual section built from the listing file `name` (removed after).
  std::string report_of(const std::string& name) {
    report::ReportInput in;
    in.query_name = "AUDIT";
    in.output_file = name;
    in.lines_per_page = 20;
    report::ReportCallbacks cb;
    cb.today = [] { return report::RunDate{2026, 12, 24}; };
    cb.run_command = [](const std::vector<std::string>& words) {
      std::string message;
      platform::run_program(words, &message);
      return message;
    };
    const report::ReportResult r = report::build_report(in, cb);
    EXPECT_EQ(r.outcome, report::ReportResult::Outcome::Completed);
    const std::string text = slurp("TEMP.FIL");
    fs::remove("TEMP.FIL");
    return text;
  }

  fs::path tree_;
  std::string listing_;
};

std::map<std::string, long long> big_files_of(const data::HistoryRun& run) {
  std::map<std::string, long long> out;
  data::for_each_big_file(run, [&out](const data::BigFile& f, int64_t) {
    out[f.name] = f.size;
    return 0;
  });
  return out;
}

TEST_F(NdirHistory, SizesNamesAndLinksAreKeptAsTheDiskHoldsThem) {
  const std::string japan = "\xe6\x97\xa5\xe6\x9c\xac.txt", china = "\xe4\xb8\xad\xe6\x96\x87.txt";
  sized(tree_ / "at.img", 9999999999LL);
  sized(tree_ / "ten.img", 10000000000LL);
  sized(tree_ / "vm.img", 11000000000LL);
  sized(tree_ / japan, 3000000);
  sized(tree_ / china, 4000000);
  sized(tree_ / "tb", 5000000);
  sized(tree_ / "tb ", 6000000);
  sized(tree_ / "a-rather-long-name-\xe6\x97\xa5.log", 2500000);
  sized(tree_ / "bad\xff", 2100000);
  sized(tree_ / "twice", 7000000);
  fs::create_directories(tree_ / "Sub");
  fs::create_hard_link(tree_ / "twice", tree_ / "Sub" / "again");
  fs::create_symlink(tree_ / "vm.img", tree_ / "to-vm");
  const fs::path outside = dir_ / "outside.img";
  sized(outside, 8000000);
  fs::create_symlink(outside, tree_ / "Sub" / "to-outside");

  const data::HistoryRun run = list();
  const long long disk = 9999999999LL + 10000000000LL + 11000000000LL + 3000000 + 4000000 + 5000000 + 6000000 +
                         2500000 + 2100000 + 7000000;
  EXPECT_EQ(run.total_bytes, disk);
  EXPECT_EQ(grand_total(), disk);
  EXPECT_EQ(run.file_count, 10);
  ASSERT_EQ(run.owners.size(), 1u);
  EXPECT_EQ(run.owners[0].bytes, disk);
  EXPECT_EQ(big_files_of(run), (std::map<std::string, long long>{
                                   {"at.img", 9999999999LL}, {"ten.img", 10000000000LL},
                                   {"vm.img", 11000000000LL}, {japan, 3000000}, {china, 4000000},
                                   {"tb", 5000000}, {"tb ", 6000000},
                                   {"a-rather-long-name-\xe6\x97\xa5.log", 2500000}, {"bad\\xFF", 2100000},
                                   {"twice", 7000000}}));
  // Shown in the code page's glyphs.
  EXPECT_EQ(data::shown_text(japan), "??.txt");
  EXPECT_EQ(data::shown_text("bad\\xFF"), "bad?");
  EXPECT_EQ(data::shown_text("caf\xc3\xa9 \\x5Cx41"), "caf\x82 \\x41");

  // The columns are as before: the report of the listing is the report of its first 80 columns.
  std::string cut;
  std::istringstream in(listing_);
  for (std::string l; std::getline(in, l);) {
    EXPECT_EQ(l.find('\x1f'), l.find('\x1f', 80)) << l;  // nothing of the tail before column 81
    l = l.substr(0, std::min(l.size(), l.find('\x1f')));
    l.erase(l.find_last_not_of(' ') + 1);
    cut += l + "\n";
  }
  EXPECT_NE(cut, listing_);
  std::ofstream("CUT.QRY", std::ios::binary) << cut;
  const std::string whole = report_of("AUDIT.QRY");
  const std::string err = slurp("AUDIT.ERR");
  EXPECT_EQ(report_of("CUT.QRY"), whole);
  EXPECT_EQ(slurp("AUDIT.ERR"), err);
  EXPECT_NE(whole.find("vm.img            9,999,999,999+"), std::string::npos);
  EXPECT_NE(whole.find("to-vm               <FILE LINK>"), std::string::npos);
  EXPECT_NE(whole.find("again                 7,000,000"), std::string::npos);
}

TEST_F(NdirHistory, ChangesAreTheFilesThatChanged) {
  const std::string japan = "\xe6\x97\xa5\xe6\x9c\xac.txt", china = "\xe4\xb8\xad\xe6\x96\x87.txt";
  sized(tree_ / "vm.img", 11000000000LL);
  sized(tree_ / japan, 3000000);
  sized(tree_ / "tb", 3000000);
  fs::create_directories(dir_ / "w" / "hist");
  fs::current_path(dir_ / "w" / "hist");
  data::HistoryRun first = list();
  first.query = "AUDIT";
  ASSERT_EQ(data::history_add(&first, 10), 0);

  fs::resize_file(tree_ / "vm.img", 20000000000ULL);
  fs::remove(tree_ / japan);
  sized(tree_ / china, 4000000);
  fs::resize_file(tree_ / "tb", 3500000);
  sized(tree_ / "tb ", 3000000);
  data::HistoryRun second = list();
  second.query = "AUDIT";
  ASSERT_EQ(data::history_add(&second, 10), 0);

  data::HistoryRun before, now;
  ASSERT_EQ(data::history_run("AUDIT", first.id, &before), 0);
  ASSERT_EQ(data::history_run("AUDIT", second.id, &now), 0);
  std::vector<std::string> got;
  for (const BigFileChange& c : data::big_file_changes(&before, now))
    got.push_back(std::to_string(int(c.kind)) + " " + c.file.name + " " + std::to_string(c.change));
  EXPECT_EQ(got, (std::vector<std::string>{"0 " + china + " 4000000", "0 tb  3000000", "1 vm.img 9000000000",
                                           "1 tb 500000", "2 " + japan + " -3000000"}));
  const auto owners = data::owner_changes(&before, now);
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].bytes_change, 9000000000LL - 3000000 + 4000000 + 500000 + 3000000);
  EXPECT_EQ(now.total_bytes, grand_total());
}

// Under /ALLOC the sizes are the space the files take on disk: a sparse file takes next to none.
TEST_F(NdirHistory, AllocatedSizesCountTheSpaceTaken) {
  sized(tree_ / "sparse.img", 50000000);
  {
    std::ofstream full(tree_ / "full.dat", std::ios::binary);
    full << std::string(3000000, 'x');
  }
  const data::HistoryRun apparent = list("");
  EXPECT_EQ(apparent.total_bytes, 53000000);
  const data::HistoryRun allocated = list("/ALLOC");
  struct stat sparse{}, full{};
  ASSERT_EQ(::stat((tree_ / "sparse.img").c_str(), &sparse), 0);
  ASSERT_EQ(::stat((tree_ / "full.dat").c_str(), &full), 0);
  EXPECT_EQ(allocated.total_bytes, (sparse.st_blocks + full.st_blocks) * 512);
  EXPECT_GE(allocated.total_bytes, 3000000);
  EXPECT_LT(allocated.total_bytes, 50000000);
  EXPECT_EQ(grand_total(), allocated.total_bytes);
  EXPECT_EQ(big_files_of(allocated).count("sparse.img"), 0u);
}

}  // namespace
