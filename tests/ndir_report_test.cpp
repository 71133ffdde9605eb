// The NDIR stand-in's listing read back by the report builder: exactly the files above
// 2,000,000 bytes come out in the section of unusual occurrences, whatever their names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "platform/command.hpp"
#include "report/report_builder.hpp"
#include "support/work_dir.hpp"

namespace fs = std::filesystem;

TEST(NdirAndReport, TheSectionHoldsExactlyTheFilesAboveTwoMillionBytes) {
  const fs::path dir = fs::temp_directory_path() / ("talven-ndir-report-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const fs::path tree = dir / "Tree";
  fs::create_directories(tree / "Sub Dir");
  struct File {
    fs::path path;
    long size;
  } files[] = {
      {tree / "big one.dat", 3000000},          {tree / "$(touch pwned).bin", 2500000},
      {tree / "a;rm x", 2000001},               {tree / "Sub Dir" / "huge.log", 12345678},
      {tree / "exactly.two", 2000000},          {tree / "small.txt", 10},
      {tree / "Sub Dir" / "`touch pwned`", 1999999},
  };
  for (const File& f : files) {
    std::ofstream(f.path).close();
    fs::resize_file(f.path, f.size);
  }
  std::optional<testing_support::InDirectory> in_dir(std::in_place, dir);
  platform::set_tools_dir(std::string(TALVEN_BUILD_DIR) + "/tools");

  // The query as the form stores it, in capitals, run as the run step runs it.
  std::string path = tree.string();
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  ASSERT_EQ(platform::run_command("NDIR " + path + " /SUB > AUDIT.QRY"), 0);

  report::ReportInput in;
  in.query_name = "AUDIT";
  in.output_file = "AUDIT.QRY";
  report::ReportCallbacks cb;
  cb.run_command = [](const std::vector<std::string>& words) {
    platform::run_program(words);
    return std::string();
  };
  cb.rename_tmp = [] {
    platform::run_command("COPY TEMP.FIL AUDIT.QRY");
    platform::run_command("ERASE TEMP.FIL");
  };
  const report::ReportResult r = report::build_report(in, cb);
  EXPECT_EQ(r.unusual_count, 4);

  // The section: the 16-line heading block, the unusual lines, a form-feed line.
  std::ifstream err("AUDIT.ERR", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(err, l);) lines.push_back(l.substr(0, l.size() - (l.empty() ? 0 : 1)));
  ASSERT_GE(lines.size(), 17u);
  EXPECT_EQ(lines.back(), "\f");
  std::set<std::string> names;
  for (size_t i = 16; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    // The name in columns 1-17; a longer one is shortened there to 14 characters and "...".
    std::string name = l.substr(0, 17);
    name.erase(name.find_last_not_of(' ') + 1);
    names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"big one.dat", "$(touch pwned)...", "a;rm x", "huge.log"}));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists("TEMP.FIL"));
  in_dir.reset();
  fs::remove_all(dir);
}

// Header lines whose path has digits where the report reads a size are never taken as unusual,
// whether or not NDIR's volume prefix is the one the report leaves out.
TEST(NdirAndReport, HeadersAreNeverUnusualWhateverThePrefix) {
  // A short top directory (the process id in letters), so that the digits of the names below
  // fall in columns 19 to 31 of the headers.
  std::string letters;
  for (char c : std::to_string(getpid() + 10000000).substr(1)) letters.push_back(static_cast<char>('a' + c - '0'));
  const fs::path dir = "/tmp/ndr" + letters;
  fs::remove_all(dir);
  const fs::path tree = dir / "t";
  fs::create_directories(tree / "99999999999");
  fs::create_directories(tree / "x2000001");
  fs::create_directories(dir / "w");
  std::ofstream((tree / "99999999999" / "big.dat").string()).close();
  fs::resize_file(tree / "99999999999" / "big.dat", 3000000);
  std::ofstream((tree / "x2000001" / "small.dat").string()).close();
  std::optional<testing_support::InDirectory> in_dir(std::in_place, dir / "w");
  platform::set_tools_dir(std::string(TALVEN_BUILD_DIR) + "/tools");

  for (const char* prefix : {"A", "ZEL/SYS", "FILESERVER/VOL"}) {
    SCOPED_TRACE(prefix);
    // NDIR gets the program's setting; the report here leaves out lines beginning with ZEL/SYS.
    std::ofstream("TALVEN.INI") << "SERVER_VOLUME_PREFIX=" << prefix << "\n";
    ASSERT_EQ(platform::run_command("NDIR " + tree.string() + " /SUB > AUDIT.QRY"), 0);
    report::ReportInput in;
    in.query_name = "AUDIT";
    in.output_file = "AUDIT.QRY";
    in.server_volume_prefix = "ZEL/SYS";
    report::ReportCallbacks cb;
    cb.run_command = [](const std::vector<std::string>& words) {
      std::string message;
      platform::run_program(words, &message);
      return message;
    };
    cb.rename_tmp = [] {
      platform::run_command("COPY TEMP.FIL AUDIT.QRY");
      platform::run_command("ERASE TEMP.FIL");
    };
    const report::ReportResult r = report::build_report(in, cb);
    EXPECT_EQ(r.unusual_count, 1);
    std::ifstream err("AUDIT.ERR", std::ios::binary);
    std::stringstream section;
    section << err.rdbuf();
    EXPECT_NE(section.str().find("\r\nbig.dat "), std::string::npos) << section.str();
  }
  in_dir.reset();
  fs::remove_all(dir);
}
