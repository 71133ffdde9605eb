// The NDIR lister, run as a program on a small tree made for each test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

// Runs the built NDIR program as a child process on small trees and checks its standard output,
// standard error and exit status. A test builds its tree, run_program() spawns the lister with
// both streams captured in files and reads them back, and file_lines(), names_of() and
// headers_of() cut the text at fixed columns into values to compare. Those column offsets are the
// contract between NDIR and the report, so a change of layout means changing them together with
// the expected strings. The tree under test and the scratch directory with the captured output are
// siblings, so a run's own output files do not turn up in its listing.
extern char** environ;

namespace {

const std::string kNdir = std::string(TALVEN_BUILD_DIR) + "/tools/NDIR";
// The prefix expected in headers when SERVER_VOLUME_PREFIX is not set. It is seven characters
// long, and unusual() compares exactly that many, so a different length would need a change there
// too.
const std::string kPrefix = "ZEL/SYS";

struct Outcome {
  // Stays -1 when the program could not be started, a value that neither an exit code (0 to 255)
  // nor a death by signal (128 plus its number) gives.
  int status = -1;
  std::string out;
  std::string err;
};

// Read in binary so that CR bytes and bytes outside ASCII arrive unchanged. A file that cannot be
// opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty lines are kept, while the newline that ends the text adds no line of its own: "a\n\nb\n"
// gives "a", "" and "b". A last line without its newline is kept as well.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// Returns 0 whatever remove() did, because any other value would stop nftw there and leave the
// rest of the tree behind.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// A temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    path_ = testing_support::make_temp_dir("ndir_test_").string();
  }
  // A directory of that very name (made afresh).
  explicit TempDir(const std::string& path) : path_(path) {
    // A name chosen by the caller may still be there from a run that was cut short, so its
    // contents go before the directory is made again.
    remove_all();
    mkdir(path_.c_str(), 0755);
  }
  ~TempDir() { remove_all(); }
  const std::string& path() const { return path_; }

 private:
  void remove_all() {
    // Directories made unreadable by a test get their permissions back first.
    nftw(path_.c_str(), [](const char* p, const struct stat* st, int, struct FTW*) {
      // A directory without read permission cannot be entered on this first walk, but it gets its
      // mode back here, so that the removing walk below can go into it. FTW_PHYS reports a link as
      // itself, which keeps the chmod from reaching a directory outside the tree through a link.
      if (S_ISDIR(st->st_mode)) chmod(p, 0755);
      return 0;
    }, 16, FTW_PHYS);
    chmod(path_.c_str(), 0755);
    // FTW_DEPTH hands over a directory after its contents, when it is empty and can be removed.
    // FTW_PHYS makes the walk delete links themselves instead of following them out of the tree.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  std::string path_;
};

// Runs argv with standard output and error captured in files under `scratch`.
Outcome run_program(const std::vector<std::string>& argv, const std::string& scratch,
                const std::vector<std::string>& extra_env = {}) {
  // The two capture files have the same names on every run, so two runs may not share a scratch
  // directory at the same time. Earlier results stay valid because Outcome holds copies of the
  // text.
  const std::string out_path = scratch + "/stdout";
  const std::string err_path = scratch + "/stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // O_TRUNC matters since the files are reused: without it a short output would be followed by the
  // end of a longer one from the run before.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  // posix_spawn takes pointers to non-const characters but leaves the strings alone, so the const
  // can be cast away. The pointers refer into argv, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // The settings that steer NDIR are dropped from the inherited environment, so a value set in
    // the shell that starts the tests cannot change the results. A test that wants one passes it
    // in extra_env, and it is then the sole entry of that name.
    if (s.rfind("SERVER_VOLUME_PREFIX=", 0) != 0 && s.rfind("NDIR_THREADS=", 0) != 0 &&
        s.rfind("NDIR_SHARED_FROM=", 0) != 0)
      env_text.push_back(s);
  }
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> env;
  // The pointers are taken once env_text is complete. Adding a string later could move the
  // vector's elements, and a short string keeps its characters inside the element, so earlier
  // pointers would be left dangling.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  Outcome r;
  pid_t pid;
  // posix_spawn does not search PATH, so the first word must be the program's path. That holds for
  // kNdir and for the full path of setpriv in unprivileged().
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data()) == 0) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    // An ordinary exit gives its code and a signal gives 128 plus its number, as shells report it:
    // an abort, signal 6, shows as 134 and cannot pass for NDIR's own 1 or 2.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  posix_spawn_file_actions_destroy(&fa);
  // Read after waitpid has returned, when the child has written everything it is going to write.
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

// One file line of a listing, cut at the documented columns.
struct FileLine {
  std::string name;  // full name (the shortened form is replaced by the name at the line's end)
  std::string shown_name;
  // Columns 19 to 31, thirteen characters with the leading blanks kept. The mark in column 32 for
  // a size too large to show is not part of it.
  std::string size_field;
  std::string line;  // without its tail
  std::string tail;  // what follows column 80 from the first \x1F: "\x1Fkey=value..."
};

// Works by elimination: summaries, blank lines, headers under kPrefix and the column heading are
// ruled out and the rest is a file line. Lines of subdirectories and links therefore count as file
// lines too.
bool is_file_line(const std::string& l) {
  for (const char* summary : {" files in dir, ", " file in dir, ", " files in all, ", " file in all, "})
    if (l.find(summary) != std::string::npos) return false;
  return !l.empty() && l.rfind(kPrefix, 0) != 0 && l.rfind("Name ", 0) != 0;
}

std::vector<FileLine> file_lines(const std::string& out) {
  std::vector<FileLine> lines;
  for (const std::string& l : split_lines(out)) {
    if (!is_file_line(l)) continue;
    FileLine f;
    // When a line has no tail, find() returns npos and min() turns that into the line's whole
    // length.
    f.line = l.substr(0, std::min(l.size(), l.find('\x1f')));
    if (f.line.size() < l.size()) {
      f.tail = l.substr(f.line.size());
      // The blanks before a tail are padding up to column 80. They are removed so that the line's
      // length again tells whether a full name follows the owner, which the test for a shortened
      // name below depends on.
      f.line.erase(f.line.find_last_not_of(' ') + 1);
    }
    // Padding lets the fixed columns be cut from a short line without substr() throwing or
    // returning less than the full field.
    std::string padded = f.line + std::string(80, ' ');
    f.shown_name = padded.substr(0, 17);
    f.shown_name.erase(f.shown_name.find_last_not_of(' ') + 1);
    f.size_field = padded.substr(18, 13);
    f.name = f.shown_name;
    // A shortened name is 14 characters and "...", 17 in all, with the whole name from column 64
    // on. The length test keeps a real 17-character name ending in "..." as it is, when nothing
    // stands in that column. Example: "a_rather_long_..." is replaced by
    // "a_rather_long_file_name.log".
    if (f.name.size() == 17 && f.name.substr(14) == "..." && f.line.size() > 63) f.name = f.line.substr(63);
    lines.push_back(f);
  }
  return lines;
}

// The directories of the header lines, in listing order: what follows the prefix, ':' and the
// blanks that keep a path's digits out of columns 19 to 31.
std::vector<std::string> headers_of(const std::string& out, const std::string& prefix = kPrefix) {
  std::vector<std::string> paths;
  for (const std::string& l : split_lines(out)) {
    if (l.rfind(prefix + ":", 0) != 0) continue;
    // The search starts after the colon, so a header gives the same path whether or not blanks
    // were put before it. A header with no path gives an empty string, which keeps the count of
    // headers right.
    size_t at = l.find_first_not_of(' ', prefix.size() + 1);
    paths.push_back(at == std::string::npos ? "" : l.substr(at));
  }
  return paths;
}

// The names come in listing order, with subdirectories and links among them. Tests that do not
// care about order sort the result first.
std::vector<std::string> names_of(const std::string& out) {
  std::vector<std::string> names;
  for (const FileLine& f : file_lines(out)) names.push_back(f.name);
  return names;
}

// The report's test for an unusual line: ten digit positions in columns 19 to 31, the value
// above 2000000, and the line not beginning with the server/volume prefix.
bool unusual(const std::string& line) {
  std::string l = line;
  // Brings the line to exactly 80 characters: a short line gets blanks to read from, and a longer
  // one loses its tail, which the report does not read.
  l.resize(80, ' ');
  uint64_t value = 0;
  // Columns 20, 24 and 28 are missing because the commas of "9,999,999,999" stand there.
  for (int col : {19, 21, 22, 23, 25, 26, 27, 29, 30, 31}) {
    char c = l[static_cast<size_t>(col - 1)];
    // A blank or a letter counts as the digit 0, so "    2,000,001" reads as 2000001 and is
    // unusual, while "        <DIR>" reads as 0.
    value = value * 10 + (c >= '0' && c <= '9' ? static_cast<uint64_t>(c - '0') : 0);
  }
  return value > 2000000 && l.substr(0, 7) != kPrefix;
}

// ftruncate sets the length without writing data, so on a file system with sparse files even the
// 12,000,000,000-byte one takes hardly any space. A failed ASSERT leaves this helper but not the
// calling test, which goes on with the failure recorded.
void make_sized(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0) << path;
  close(fd);
}

void set_mtime(const std::string& path, int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // Noon keeps the time well inside the named day, and tm_isdst = -1 below lets mktime work out
  // whether summer time applies, so the date filters see the intended local date.
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::mktime(&tm);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Everything of a tree that a lister could change: names, types, modes, sizes, times, links.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // nftw passes no argument of the caller's to its callback, and a lambda used as a plain function
  // pointer cannot capture, so the map is reached through this static. It points at a local of the
  // current call: snapshots may not be nested or taken from two threads.
  static std::map<std::string, std::string>* into;
  std::map<std::string, std::string> result;
  into = &result;
  nftw(root.c_str(), [](const char* p, const struct stat* st, int, struct FTW*) {
    std::ostringstream s;
    // The access time is left out, since merely reading a directory may change it and the
    // comparison would then fail for a lister that altered nothing.
    s << st->st_mode << ' ' << st->st_size << ' ' << st->st_uid << ' ' << st->st_mtim.tv_sec
      << '.' << st->st_mtim.tv_nsec;
    if (S_ISLNK(st->st_mode)) {
      char buf[4096];
      ssize_t n = readlink(p, buf, sizeof buf);
      // readlink adds no terminating zero, so the target's length comes from its return value. A
      // failure, -1, gives an empty target.
      s << " -> " << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    (*into)[p] = s.str();
    return 0;
  }, 16, FTW_PHYS);
  return result;
}

// The fixture: <tmp>/Audit/Data with files around the 2,000,000-byte mark, a subdirectory,
// awkward names and links.
class NdirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kNdir.c_str(), X_OK), 0) << "NDIR not built at " << kNdir;
    root_ = tmp_.path() + "/Audit";
    data_ = root_ + "/Data";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((data_ + "/Sub").c_str(), 0755), 0);
    scratch_ = tmp_.path() + "/scratch";
    ASSERT_EQ(mkdir(scratch_.c_str(), 0755), 0);
    // These three files stand one byte below, exactly at and one byte above the report's limit, so
    // a comparison off by one picks a wrong set of names.
    make_sized(data_ + "/small.txt", 1999999);
    make_sized(data_ + "/exact.TXT", 2000000);
    make_sized(data_ + "/big.dat", 2000001);
    make_sized(data_ + "/Report1.doc", 10);
    make_sized(data_ + "/a_rather_long_file_name.log", 100);
    make_sized(data_ + "/Sub/huge.bin", 12345678);
    make_sized(data_ + "/Sub/notes.txt", 5);
  }

  Outcome ndir(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    // run_program() starts its first word, so the program's path goes in front. The arguments are
    // taken by value, which leaves the caller's list unchanged for another run.
    args.insert(args.begin(), kNdir);
    return run_program(args, scratch_, env);
  }

  // Root reads every directory: for one to be unreadable the lister runs as uid 65534, whose
  // words go into `before`. Returns false, with `why`, when that cannot be done here.
  bool unprivileged(std::vector<std::string>& before, std::string& why) {
    before.clear();
    // A user other than root is held back by directory permissions already, so NDIR needs no words
    // in front of it and an empty `before` is a success.
    if (geteuid() != 0) return true;
    const std::vector<std::string> drop = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
    if (access(drop[0].c_str(), X_OK) != 0) {
      why = "running as root without setpriv";
      return false;
    }
    // A harmless /HELP run first shows whether uid 65534 can reach and start NDIR at all. Without
    // it, a build directory closed to that user would look like a failure of the listing.
    std::vector<std::string> probe_args = drop;
    probe_args.push_back(kNdir);
    probe_args.push_back("/HELP");
    Outcome probe = run_program(probe_args, scratch_);
    if (probe.status != 0) {
      why = "NDIR cannot run as uid 65534 here (" + probe.err + ")";
      return false;
    }
    // The other user must be able to pass through the temporary directory to reach the tree below
    // it.
    if (chmod(tmp_.path().c_str(), 0755) != 0 || chmod(scratch_.c_str(), 0777) != 0) {
      why = "the test directory cannot be opened to uid 65534";
      return false;
    }
    unlink((scratch_ + "/stdout").c_str());
    unlink((scratch_ + "/stderr").c_str());
    before = drop;
    return true;
  }

  TempDir tmp_;
  std::string root_, data_, scratch_;
};

std::string upper(std::string s) {
  // toupper() is defined for unsigned char values and EOF, so a byte above 0x7F in a path must not
  // reach it as a negative char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(NdirTest, ColumnsHeadersAndSummariesFitTheReport) {
  Outcome r = ndir({data_, "/SUB"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The sizes are given as the whole 13-character field, so alignment and commas are checked along
  // with the number. Sub is listed too, with its mark in place of a size.
  const std::map<std::string, std::string> sizes = {
      {"small.txt", "    1,999,999"}, {"exact.TXT", "    2,000,000"}, {"big.dat", "    2,000,001"},
      {"Report1.doc", "           10"}, {"a_rather_long_file_name.log", "          100"},
      {"huge.bin", "   12,345,678"}, {"notes.txt", "            5"}, {"Sub", "        <DIR>"}};
  std::set<std::string> seen;
  for (const FileLine& f : file_lines(r.out)) {
    SCOPED_TRACE(f.line);
    ASSERT_TRUE(sizes.count(f.name)) << "unexpected line";
    EXPECT_EQ(f.size_field, sizes.at(f.name));
    // Columns 18 and 32 are checked to be blank: the first separates name and size, and the second
    // takes a '+' when a size does not fit, which none here needs.
    EXPECT_EQ(f.line[17], ' ');
    EXPECT_EQ(f.line[31], ' ');
    seen.insert(f.name);
  }
  // The loop catches lines that should not be there; this count catches expected ones that are
  // missing.
  EXPECT_EQ(seen.size(), sizes.size());

  // The long name is cut to 14 characters and "..." and given in full after the owner.
  auto lines = file_lines(r.out);
  auto longer = std::find_if(lines.begin(), lines.end(),
                             [](const FileLine& f) { return f.name == "a_rather_long_file_name.log"; });
  ASSERT_NE(longer, lines.end());
  EXPECT_EQ(longer->shown_name, "a_rather_long_...");

  // No line but the file lines has digits in columns 19 to 31, headers included.
  for (const std::string& l : split_lines(r.out)) {
    if (is_file_line(l)) continue;
    std::string cols = (l + std::string(31, ' ')).substr(18, 13);
    EXPECT_EQ(cols.find_first_of("0123456789"), std::string::npos) << l;
  }
  EXPECT_EQ(headers_of(r.out), (std::vector<std::string>{data_, data_ + "/Sub"}));
  // 1,999,999 + 2,000,000 + 2,000,001 + 10 + 100 = 6,000,110 for the five files of Data, the
  // subdirectory's line not being counted. Sub adds 12,345,678 + 5, which gives the 18,345,793 of
  // the grand total.
  EXPECT_NE(r.out.find("                5 files in dir, 6,000,110 bytes\n"), std::string::npos);
  EXPECT_NE(r.out.find("                7 files in all, 18,345,793 bytes in 2 directories\n"),
            std::string::npos)
      << r.out;
}

TEST_F(NdirTest, UnusualSizeRuleSelectsExactlyTheFilesAboveTwoMillion) {
  make_sized(data_ + "/giant.img", 12000000000LL);  // above what the columns hold
  // An empty string here means that the variable is not set, which tests the built-in prefix.
  for (const std::string& prefix : {std::string(), std::string("SRV/VOL")}) {
    SCOPED_TRACE("prefix " + prefix);
    std::vector<std::string> env;
    if (!prefix.empty()) env.push_back("SERVER_VOLUME_PREFIX=" + prefix);
    Outcome r = ndir({data_, "/SUB"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> picked;
    int headers = 0;
    for (const std::string& l : split_lines(r.out)) {
      if (l.rfind((prefix.empty() ? kPrefix : prefix) + ":", 0) == 0) ++headers;
      // unusual() leaves out lines under kPrefix and no others, so headers under another prefix
      // are dropped here, as a report set to that prefix would do. They are counted first, so the
      // check of two headers still sees them.
      if (!prefix.empty() && l.rfind(prefix + ":", 0) == 0) continue;
      if (unusual(l)) picked.insert((l + std::string(17, ' ')).substr(0, 17));
    }
    EXPECT_EQ(headers, 2);
    EXPECT_EQ(picked, (std::set<std::string>{"big.dat          ", "huge.bin         ",
                                             "giant.img        "}));
  }
  Outcome r = ndir({data_});
  auto lines = file_lines(r.out);
  auto giant = std::find_if(lines.begin(), lines.end(),
                            [](const FileLine& f) { return f.name == "giant.img"; });
  ASSERT_NE(giant, lines.end());
  // 12,000,000,000 needs eleven digits and the columns hold ten, so the largest value that fits is
  // shown, with '+' in column 32. That value is still above 2,000,000, so the report picks the
  // file.
  EXPECT_EQ(giant->size_field, "9,999,999,999");
  EXPECT_EQ(giant->line[31], '+');
}

TEST_F(NdirTest, EveryDirectoryShowsUnlessAFilterOrPatternLeavesItOut) {
  ASSERT_EQ(mkdir((data_ + "/Empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((data_ + "/Only dirs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((data_ + "/Only dirs/inner").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((data_ + "/Sub/Deeper").c_str(), 0755), 0);
  const std::vector<std::string> all = {data_, data_ + "/Empty", data_ + "/Only dirs",
                                        data_ + "/Only dirs/inner", data_ + "/Sub",
                                        data_ + "/Sub/Deeper"};
  // The expected rule: without a filter or pattern even empty directories get a header; with one,
  // a directory below appears if it has a matching file, and the directory named on the command
  // line appears regardless. /SIZE GR 0 thus keeps Sub for its two files and drops Empty, Only
  // dirs, inner and Deeper.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> headers;
  } cases[] = {
      {{data_, "/SUB"}, all},
      {{data_, "/SUB", "/FO"}, all},
      {{data_, "/SUB", "/SIZE", "GR", "0"}, {data_, data_ + "/Sub"}},
      {{data_, "/SUB", "/UPDATE", "BEF", "1990-01-01"}, {data_}},
      {{data_ + "/*.BIN", "/SUB"}, {data_, data_ + "/Sub"}},
      {{data_ + "/Empty", "/SIZE", "GR", "0"}, {data_ + "/Empty"}},  // named on the line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Outcome r = ndir(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(headers_of(r.out), c.headers);
    const std::string dirs = std::to_string(c.headers.size());
    EXPECT_NE(r.out.find(" in " + dirs + (c.headers.size() == 1 ? " directory\n" : " directories\n")),
              std::string::npos) << r.out;
  }
  Outcome r = ndir({data_ + "/Empty"});
  EXPECT_NE(r.out.find("\n                0 files in dir, 0 bytes\n\n"), std::string::npos) << r.out;
  // Of the two files in Sub, huge.bin passes and notes.txt with its 5 bytes does not, which also
  // brings out the singular "1 file" and "1 directory".
  r = ndir({data_ + "/Sub", "/SIZE", "GR", "100"});
  EXPECT_NE(r.out.find("\n                1 file in dir, 12,345,678 bytes\n\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n                1 file in all, 12,345,678 bytes in 1 directory\n"),
            std::string::npos) << r.out;
}

TEST_F(NdirTest, HeaderPathsKeepTheirDigitsOutOfTheSizeColumns) {
  // A short top directory without digits (the process id in letters), so that the names below
  // fall where the columns are: /tmp/ndxxxxxxx is 14 characters.
  std::string letters;
  // Adding 10000000 and dropping the leading 1 pads the process id to seven digits, and each digit
  // becomes a letter: 4321 gives "0004321" and then "aaaedcb". The fixed length is what makes the
  // column positions below predictable.
  for (char c : std::to_string(getpid() + 10000000).substr(1)) letters.push_back(static_cast<char>('a' + c - '0'));
  TempDir top("/tmp/nd" + letters);
  for (const char* name : {"99999999999", "x2000001", "q"})
    ASSERT_EQ(mkdir((top.path() + "/" + name).c_str(), 0755), 0);
  const std::string t = top.path();
  // Where a name falls follows from the prefix, the colon, the 14-character top path and a slash.
  // After "ZEL/SYS:" the names start in column 24, so both have digits before column 32. After
  // "FILESERVER/VOL:" they start in column 31: "99999999999" puts a digit there, but "x2000001"
  // has its x there and its digits from 32 on, so it needs no shift.
  struct Case {
    std::string setting;
    std::string prefix;             // as the header shows it
    std::set<std::string> shifted;  // the directories whose header has blanks before the path
  } cases[] = {
      {"ZEL/SYS", "ZEL/SYS", {t + "/99999999999", t + "/x2000001"}},
      {"A", "A", {t + "/99999999999", t + "/x2000001"}},
      {"FILESERVER/VOLUME", "FILESERVER/VOLUME", {}},  // the path starts in 19, its digits in 33
      {"FILESERVER/VOL", "FILESERVER/VOL", {t + "/99999999999"}},
      {"S\tV", "S?V", {t + "/99999999999", t + "/x2000001"}},  // no tab to move the columns
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("prefix " + c.prefix);
    Outcome r = ndir({t, "/SUB"}, {"SERVER_VOLUME_PREFIX=" + c.setting});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> want = {t, t + "/99999999999", t + "/q", t + "/x2000001"};
    EXPECT_EQ(headers_of(r.out, c.prefix), want);
    int headers = 0;
    for (const std::string& l : split_lines(r.out)) {
      if (is_file_line(l)) continue;
      SCOPED_TRACE(l);
      EXPECT_EQ((l + std::string(31, ' ')).substr(18, 13).find_first_of("0123456789"), std::string::npos);
      if (l.rfind(c.prefix + ":", 0) != 0) continue;
      const std::string path = want[static_cast<size_t>(headers++)];
      // For ZEL/SYS this is the colon and 31 - 7 = 24 blanks, 32 characters with the prefix, so
      // the path begins in column 33, clear of the size columns and of the mark after them.
      if (c.shifted.count(path)) EXPECT_EQ(l, c.prefix + ":" + std::string(31 - c.prefix.size(), ' ') + path);
      else EXPECT_EQ(l, c.prefix + ":" + path);
    }
  }
}

TEST_F(NdirTest, CapitalPathsAndPatternsMatchRegardlessOfCase) {
  // "*.*" is expected to take Sub, which has no dot, as it does in DOS, while "*.TXT" leaves the
  // subdirectory's line out.
  struct Case {
    std::string arg;
    std::vector<std::string> names;
  } cases[] = {
      {upper(data_), {"Sub", "Report1.doc", "a_rather_long_file_name.log", "big.dat",
                      "exact.TXT", "small.txt"}},
      {upper(data_) + "/*.TXT", {"exact.TXT", "small.txt"}},
      {upper(data_) + "/REPORT?.*", {"Report1.doc"}},
      {upper(data_) + "/B*", {"big.dat"}},
      {upper(data_) + "/BIG.DAT", {"big.dat"}},
      {upper(data_) + "/*.*", {"Sub", "Report1.doc", "a_rather_long_file_name.log", "big.dat",
                               "exact.TXT", "small.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Outcome r = ndir({c.arg});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = names_of(r.out);
    std::vector<std::string> want = c.names;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The header gives the directory as spelled on disk, not in the capitals of the command line.
    EXPECT_EQ(headers_of(r.out), std::vector<std::string>{data_}) << r.out;
  }
  // A pattern applies in every directory below as well.
  Outcome r = ndir({upper(data_) + "/*.TXT", "/SUB"});
  // notes.txt lies in Sub, so its presence shows that the pattern was carried down; huge.bin and
  // the directory lines stay out.
  std::vector<std::string> got = names_of(r.out);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"exact.TXT", "notes.txt", "small.txt"}));

  // Two names that differ only in case: the first in byte order is taken, with a note.
  ASSERT_EQ(mkdir((root_ + "/data").c_str(), 0755), 0);
  // There are now three candidates, DATa, Data and data, and none is spelled exactly like the
  // argument. Capitals come before small letters in byte order, so DATa is first.
  ASSERT_EQ(mkdir((root_ + "/DATa").c_str(), 0755), 0);
  r = ndir({root_ + "/DaTa"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(headers_of(r.out), std::vector<std::string>{root_ + "/DATa"}) << r.out;
  EXPECT_NE(r.err.find("taking 'DATa'"), std::string::npos) << r.err;
}

TEST_F(NdirTest, OptionsFilterAndOrderTheFiles) {
  set_mtime(data_ + "/small.txt", 2020, 1, 15);
  set_mtime(data_ + "/big.dat", 2021, 6, 1);
  const bool root = geteuid() == 0;
  // A user id without an entry in the password database is given as a number, so the /OWNER cases
  // can still name the current user.
  std::string me = std::to_string(geteuid());
  if (struct passwd* pw = getpwuid(geteuid())) me = pw->pw_name;
  // Giving a file to another user normally takes root, so without it the tree has no file of a
  // different owner and the two /OWNER cases expect an empty list.
  if (root) {
    ASSERT_EQ(lchown((data_ + "/exact.TXT").c_str(), 65534, 65534), 0);
  }

  const std::vector<std::string> everything = {"Report1.doc", "a_rather_long_file_name.log",
                                               "big.dat", "exact.TXT", "small.txt"};
  // Repeated filters must all hold: NE 10 with LT 2000000 leaves the files of 100 and 1,999,999
  // bytes. Dates compare by day, so small.txt, dated noon on 15 January 2020, is not before
  // 2020-01-15 but equals it. In the filtered cases the line of Sub is gone as well.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;  // in the order listed
  } cases[] = {
      {{"/FO"}, everything},
      {{"/size", "gr", "2000000"}, {"big.dat"}},
      {{"/SIZE", "GE", "2,000,000"}, {"big.dat", "exact.TXT"}},
      {{"/SIZE", "LE", "1999999"}, {"Report1.doc", "a_rather_long_file_name.log", "small.txt"}},
      {{"/SIZE", "LT", "100"}, {"Report1.doc"}},
      {{"/SIZE", "EQ", "2000000"}, {"exact.TXT"}},
      {{"/SIZE", "NE", "10", "/SIZE", "LT", "2000000"}, {"a_rather_long_file_name.log", "small.txt"}},
      {{"/UPDATE", "BEF", "01-16-20"}, {"small.txt"}},
      {{"/UPDATE", "BEF", "2020-01-15"}, {}},
      {{"/UPDATE", "EQ", "01/15/2020"}, {"small.txt"}},
      {{"/UPDATE", "AFT", "01-15-20", "/UPDATE", "BEF", "2021-06-02"}, {"big.dat"}},
            // Subdirectory lines follow the files, in name order.
      {{"/SORT", "SIZE"}, {"Report1.doc", "a_rather_long_file_name.log", "small.txt", "exact.TXT", "big.dat", "Sub"}},
      {{"/REV", "SORT", "SIZE"}, {"big.dat", "exact.TXT", "small.txt", "a_rather_long_file_name.log", "Report1.doc", "Sub"}},
      {{"/SORT", "DATE", "/FO"}, {"small.txt", "big.dat"}},  // the rest below, checked apart
      {{"/REV", "/SORT", "NAME", "/FO"}, {"small.txt", "exact.TXT", "big.dat", "a_rather_long_file_name.log", "Report1.doc"}},
      {{"/OWNER", "NE", upper(me)}, root ? std::vector<std::string>{"exact.TXT"} : std::vector<std::string>{}},
      {{"/OWNER", "EQ", "65534"}, root ? std::vector<std::string>{"exact.TXT"} : std::vector<std::string>{}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), data_);
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    Outcome r = ndir(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = names_of(r.out);
    // The three files without a set date were made moments apart, so their order is not fixed and
    // the comparison covers the two dated ones. The min() keeps resize() from adding empty names
    // should fewer come back.
    if (c.args[0] == "/SORT" && c.args[1] == "DATE") got.resize(std::min<size_t>(got.size(), 2));
    EXPECT_EQ(got, c.names);
  }
  // Without /FO and without filters the subdirectory has its line.
  EXPECT_EQ(names_of(ndir({data_}).out).front(), "Report1.doc");
  EXPECT_NE(ndir({data_}).out.find("Sub                       <DIR>"), std::string::npos);
}

TEST_F(NdirTest, BadCommandLinesAreRefusedAndMissingPathsReported) {
  // Status 2 stands for a command line or setting that is refused and 1 for a path that is not
  // there. A refusal must come before any output, so standard output is expected to be empty.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"/BOGUS"}, 2, "unknown option '/BOGUS'"},
      {{"/SIZE", ">", "2000000"}, 2, "/SIZE needs"},
      {{"/SIZE", "GR", "2M"}, 2, "needs a number"},
      {{"/SIZE", "GR"}, 2, "needs a number"},
      {{"/UPDATE", "BEF", "13-45-20"}, 2, "needs a date"},
      {{"/SORT", "COLOUR"}, 2, "unknown sort key"},
      {{"/OWNER", "GR", "root"}, 2, "/OWNER needs"},
      {{"/OWNER", "EQ", "nosuchuser"}, 2, "/OWNER: unknown user 'nosuchuser'"},
      {{"/SUB", "/OWNER", "NE", "no_such_user"}, 2, "/OWNER: unknown user 'no_such_user'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), data_);
    SCOPED_TRACE(c.args[0]);
    Outcome r = ndir(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // One below and one above the range, a word, and a variable that is set but empty: the last is
  // refused like the others, not treated as if it were unset.
  for (const char* threads : {"0", "65", "two", ""}) {
    SCOPED_TRACE(std::string("NDIR_THREADS=") + threads);
    Outcome r = ndir({data_, "/SUB"}, {std::string("NDIR_THREADS=") + threads});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("NDIR_THREADS must be a number from 1 to 64"), std::string::npos) << r.err;
  }
  // A missing path is reported and the others are still listed.
  Outcome r = ndir({data_ + "/NOPE", data_ + "/Sub"});
  // The missing path sets the exit status although the other directory is listed in full, so a
  // caller can tell that the listing is incomplete.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(data_ + "/NOPE: no such file or directory"), std::string::npos) << r.err;
  EXPECT_EQ(names_of(r.out), (std::vector<std::string>{"huge.bin", "notes.txt"}));
  r = ndir({data_ + "/NOPE/*.TXT"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(NdirTest, AwkwardEntriesGiveNotesAndTheListingGoesOn) {
  make_sized(data_ + "/new\nline", 1);
  // The string is split in two because a hex escape takes in as many hex digits as follow, and the
  // b of "byte" is one.
  make_sized(data_ + "/bad\xff" "byte", 2);
  make_sized(data_ + "/caf\xc3\xa9", 3);
  ASSERT_EQ(symlink("nowhere", (data_ + "/broken").c_str()), 0);
  ASSERT_EQ(symlink("selfish", (data_ + "/selfish").c_str()), 0);
  // This link leads back to Data, so a lister that followed directory links would go round in a
  // circle.
  ASSERT_EQ(symlink("..", (data_ + "/Sub/up").c_str()), 0);
  ASSERT_EQ(symlink("big.dat", (data_ + "/alias").c_str()), 0);
  // Taken once the tree is complete and compared at the end of the test, to show that listing it
  // changes nothing in it.
  const auto before = snapshot(tmp_.path() + "/Audit");

  Outcome r = ndir({data_, "/SUB"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> got = names_of(r.out);
  // Bytes that cannot be shown come out as '?', one for each here, while the two-byte UTF-8 letter
  // of caf\xc3\xa9 becomes the single code page byte 0x82.
  for (const char* want : {"new?line", "bad?byte", "caf\x82", "alias", "big.dat", "huge.bin", "up"})
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << "\n" << r.out;
  for (const char* absent : {"broken", "selfish"})
    EXPECT_EQ(std::find(got.begin(), got.end(), absent), got.end()) << absent;
  for (const std::string& note :
       {data_ + "/broken: broken link", data_ + "/selfish: link loop",
        data_ + "/new\\x0Aline: name has control characters",
        data_ + "/bad\\xFFbyte: name has control characters"})
    EXPECT_NE(r.err.find(note), std::string::npos) << note << "\n" << r.err;
  // The link back up is shown, not followed: exactly the two directories are listed.
  EXPECT_NE(r.out.find("up                   <DIR LINK>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" in 2 directories\n"), std::string::npos) << r.out;
  // The link to a file is listed as a link, with no size.
  for (const FileLine& f : file_lines(r.out)) {
    if (f.name == "alias") {
      EXPECT_EQ(f.size_field, "  <FILE LINK>");
    }
  }
  // No control character but the tail's marks, past column 80, and the line ends.
  for (const std::string& l : split_lines(r.out)) {
    const size_t tail = std::min(l.size(), l.find('\x1f'));
    if (tail < l.size()) {
      EXPECT_GE(tail, 80u) << l;
    }
    // A \x1F passes only from the start of the tail on, and a line without a tail has `tail` equal
    // to its length, so none is accepted there.
    for (size_t i = 0; i < l.size(); ++i)
      EXPECT_TRUE((static_cast<unsigned char>(l[i]) >= 0x20 && l[i] != 0x7F) || (l[i] == '\x1f' && i >= tail))
          << int(l[i]) << " in " << l;
  }

  // Entries a pattern leaves out give no notes.
  Outcome only_dat = ndir({data_ + "/*.DAT", "/SUB"});
  EXPECT_EQ(only_dat.err, "");
  EXPECT_EQ(names_of(only_dat.out), (std::vector<std::string>{"big.dat"}));

  EXPECT_EQ(snapshot(tmp_.path() + "/Audit"), before);
}

TEST_F(NdirTest, UnreadableDirectoryIsReportedAndSkipped) {
  ASSERT_EQ(mkdir((data_ + "/Locked").c_str(), 0755), 0);
  make_sized(data_ + "/Locked/secret", 3000000);
  ASSERT_EQ(chmod((data_ + "/Locked").c_str(), 0), 0);
  std::vector<std::string> args;
  std::string why;
  // When the tests run as root this fills args with the setpriv words, and NDIR's own path and
  // arguments are added after them. If the switch of user is not possible, root would simply read
  // the directory, so the test is skipped.
  if (!unprivileged(args, why)) GTEST_SKIP() << why << ": unreadable directory not tested";
  args.insert(args.end(), {kNdir, data_, "/SUB"});
  Outcome r = run_program(args, scratch_);
  // An unreadable directory below the one asked for gives a note, not a failing status, unlike a
  // missing path on the command line.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(data_ + "/Locked: cannot open the directory: Permission denied"),
            std::string::npos) << r.err;
  std::vector<std::string> got = names_of(r.out);
  EXPECT_NE(std::find(got.begin(), got.end(), "huge.bin"), got.end()) << r.out;
  EXPECT_EQ(std::find(got.begin(), got.end(), "secret"), got.end());
}

// The directories below `dir` that a walk enters, depth first in byte order of the names:
// neither links nor the directories of `skip`.
void walk_order(const std::string& dir, const std::set<std::string>& skip,
                std::vector<std::string>& out) {
  // The directory is added before `skip` is looked at, so a skipped one is still in the result
  // although its contents are not. The caller takes it out where it expects no header.
  out.push_back(dir);
  if (skip.count(dir)) return;
  std::vector<std::string> subdirs;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      struct stat st;
      // lstat looks at the entry itself, so a link to a directory is not taken for one; with stat
      // the link "up" would send the walk round in a circle.
      if (name != "." && name != ".." && lstat((dir + "/" + name).c_str(), &st) == 0 &&
          S_ISDIR(st.st_mode))
        subdirs.push_back(name);
    }
    // Closed before the recursion, so the number of open directories does not grow with the depth
    // of the tree.
    closedir(d);
  }
  std::sort(subdirs.begin(), subdirs.end());
  for (const std::string& s : subdirs) walk_order(dir + "/" + s, skip, out);
}

TEST_F(NdirTest, ThreadsChangeNothingInTheListing) {
  // Wide enough for the threads to race ahead of the writing, deep, with empty, unreadable
  // and linked directories.
  const std::string tree = root_ + "/Tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  // Twenty directories of fourteen subdirectories make 280 with two files in each. The numbers run
  // from s100 to s113, all of one width, so byte order and number order agree.
  for (char top = 'A'; top <= 'T'; ++top) {
    const std::string t = tree + "/" + top;
    ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
    for (int i = 0; i < 14; ++i) {
      const std::string sub = t + "/s" + std::to_string(100 + i);
      ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
      make_sized(sub + "/a.txt", i * 1000);
      make_sized(sub + "/z_with_a_rather_long_name.dat", (top - 'A') * 100000 + i);
    }
  }
  std::string deep = tree + "/Deep";
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  for (int level = 1; level <= 7; ++level) {
    deep += "/" + std::to_string(level);
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep;
    make_sized(deep + "/level.TXT", level);
  }
  ASSERT_EQ(mkdir((tree + "/Empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/A/Empty too").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/Only dirs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/Only dirs/x").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/Locked").c_str(), 0755), 0);
  make_sized(tree + "/Locked/secret", 3000000);
  ASSERT_EQ(chmod((tree + "/Locked").c_str(), 0), 0);
  ASSERT_EQ(symlink("A", (tree + "/Link to A").c_str()), 0);
  ASSERT_EQ(symlink("../..", (tree + "/Deep/1/2/up").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (tree + "/B/broken").c_str()), 0);
  make_sized(tree + "/big.bin", 5000000);
  // big.bin has three names in different directories. It must count at the first in listing order,
  // not at the one a thread happens to reach first, so a race would show as a difference in the
  // output.
  ASSERT_EQ(link((tree + "/big.bin").c_str(), (tree + "/A/s100/big again.bin").c_str()), 0);
  ASSERT_EQ(link((tree + "/big.bin").c_str(), (tree + "/T/s113/\xe6\x97\xa5.bin").c_str()), 0);
  ASSERT_EQ(symlink("../../big.bin", (tree + "/C/s105/to big").c_str()), 0);

  std::vector<std::string> before;
  std::string why;
  // Asked for once the tree is built. If it fails, `before` is empty and the comparisons still run
  // with Locked readable; the test is marked as skipped at the end, after that work is done.
  const bool locked_unreadable = unprivileged(before, why);

  const std::vector<std::vector<std::string>> variants = {
      {tree, "/SUB"},
      {tree, "/SUB", "/FO"},
      {tree, "/SUB", "/SIZE", "GR", "1"},
      {tree, "/SUB", "/REV", "/SORT", "SIZE"},
      {tree + "/*.TXT", "/SUB"},
      {tree, tree + "/Deep", "/SUB", "/SORT", "OWNER"},
  };
  for (const auto& variant : variants) {
    std::vector<std::string> args = before;
    args.push_back(kNdir);
    args.insert(args.end(), variant.begin(), variant.end());
    SCOPED_TRACE(variant[0] + " " + variant[1] + " " + variant.back());
    // The run with one thread is the reference. The others must match it byte for byte, notes on
    // standard error included, so neither stream may depend on which thread finishes first.
    const Outcome one = run_program(args, scratch_, {"NDIR_THREADS=1"});
    ASSERT_EQ(one.status, 0) << one.err;
    // The same with every directory's entries shared among the threads (NDIR_SHARED_FROM=1).
    const std::pair<const char*, const char*> runs[] = {{"2", "4096"}, {"8", "4096"}, {"1", "1"}, {"8", "1"}};
    for (const auto& [threads, shared] : runs) {
      SCOPED_TRACE(std::string("threads ") + threads + ", shared from " + shared);
      const Outcome many =
          run_program(args, scratch_, {std::string("NDIR_THREADS=") + threads, std::string("NDIR_SHARED_FROM=") + shared});
      EXPECT_EQ(many.status, one.status);
      EXPECT_EQ(many.out, one.out);
      EXPECT_EQ(many.err, one.err);
    }
    // The first variant is the one with /SUB alone, so it shows every directory that can be read
    // and can be compared with a plain walk of the tree.
    if (variant == variants.front()) {
      // Every directory, in the order of a walk depth first by name, empty ones included.
      std::vector<std::string> want;
      walk_order(tree, locked_unreadable ? std::set<std::string>{tree + "/Locked"}
                                         : std::set<std::string>{},
                 want);
      // walk_order() adds a skipped directory itself, so the search is sure to find Locked; NDIR
      // gives it a note but no header.
      if (locked_unreadable) want.erase(std::find(want.begin(), want.end(), tree + "/Locked"));
      EXPECT_EQ(headers_of(one.out), want);
      EXPECT_NE(one.out.find(" in " + std::to_string(want.size()) + " directories\n"),
                std::string::npos);
      EXPECT_NE(one.out.find("\nup                   <DIR LINK>"), std::string::npos);
      EXPECT_NE(one.out.find("\nLink to A            <DIR LINK>"), std::string::npos);
    }
  }
  if (!locked_unreadable) GTEST_SKIP() << why << ": the unreadable directory was read";
}

// Past column 80, where the report does not read, the tail carries what the columns cannot show:
// the exact size of a size too large for them, and the exact name of a name they do not show
// exactly (look-alike names, trailing blanks, bytes that are not UTF-8, a name that looks like
// an escape).
TEST_F(NdirTest, TheTailCarriesExactSizesAndNames) {
  const std::string tree = root_ + "/Tail";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  // Unlike FileLine's field, size_field here is 14 characters, columns 19 to 32, so the mark is
  // included. 9,999,999,999 still fits and has no tail; one more gives '+' and the exact size. A
  // backslash is escaped as \x5C where the name could be read as an escape, as in a\x41, but not
  // in a\b.
  struct Case {
    std::string name;
    off_t size;
    std::string shown;
    std::string size_field;
    std::string tail;
  } cases[] = {
      {"at.img", 9999999999LL, "at.img", "9,999,999,999 ", ""},
      {"ten.img", 10000000000LL, "ten.img", "9,999,999,999+", "\x1fsize=10000000000"},
      {"past.img", 123456789012LL, "past.img", "9,999,999,999+", "\x1fsize=123456789012"},
      {"\xe6\x97\xa5\xe6\x9c\xac.txt", 1, "??.txt", "            1 ", "\x1fname=\xe6\x97\xa5\xe6\x9c\xac.txt"},
      {"\xe4\xb8\xad\xe6\x96\x87.txt", 2, "??.txt", "            2 ", "\x1fname=\xe4\xb8\xad\xe6\x96\x87.txt"},
      {"tb", 3, "tb", "            3 ", ""},
      {"tb ", 4, "tb", "            4 ", "\x1fname=tb "},
      {"caf\xc3\xa9", 5, "caf\x82", "            5 ", ""},
      {"what?", 6, "what?", "            6 ", ""},
      {"bad\xff\x01", 7, "bad??", "            7 ", "\x1fname=bad\\xFF\\x01"},
      {"a\\x41", 8, "a\\x41", "            8 ", "\x1fname=a\\x5Cx41"},
      {"a\\b", 9, "a\\b", "            9 ", ""},
      {"huge-with-a-long-\xe6\x97\xa5-name.img", 20000000000LL, "huge-with-a-lo...", "9,999,999,999+",
       "\x1fsize=20000000000\x1fname=huge-with-a-long-\xe6\x97\xa5-name.img"},
  };
  // The thirteen sizes add up to 163,456,789,056, and in.dat below adds one byte, which gives the
  // 14 files and 163,456,789,057 bytes expected in the last line.
  for (const Case& c : cases) make_sized(tree + "/" + c.name, c.size);
  const std::string odd_dir = tree + "/Sub\xe6\x97\xa5";
  ASSERT_EQ(mkdir(odd_dir.c_str(), 0755), 0);
  make_sized(odd_dir + "/in.dat", 1);

  Outcome r = ndir({tree, "/SUB"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<FileLine> lines = file_lines(r.out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int found = 0;
    for (const FileLine& f : lines) {
      if (f.size_field + f.line[31] != c.size_field || f.shown_name != c.shown) continue;
      ++found;
      EXPECT_EQ(f.tail, c.tail);
    }
    EXPECT_EQ(found, 1) << r.out;
  }
  // A tail begins in column 81 at the earliest, after blanks.
  for (const std::string& l : split_lines(r.out)) {
    const size_t at = l.find('\x1f');
    if (at == std::string::npos) continue;
    EXPECT_GE(at, 80u) << l;
    // A tail after column 81 is accepted when the visible text itself runs past column 80, as with
    // a long name given in full; column 80 then holds a character of that text and not padding.
    if (at > 80) {
      EXPECT_NE(l[79], ' ') << l;
    }
  }
  // A directory whose path the header does not show exactly carries it too.
  int headers = 0;
  for (const std::string& l : split_lines(r.out)) {
    const size_t at = l.find("\x1fpath=");
    if (at == std::string::npos) continue;
    ++headers;
    EXPECT_EQ(l.substr(at), "\x1fpath=" + odd_dir) << l;
    EXPECT_EQ(l.rfind("ZEL/SYS:", 0), 0u) << l;
    EXPECT_EQ(at, 80u) << l;
    EXPECT_NE(l.find(tree + "/Sub? "), std::string::npos) << l;
  }
  EXPECT_EQ(headers, 1) << r.out;
  // The totals are the exact sizes.
  EXPECT_NE(r.out.find(" 14 files in all, 163,456,789,057 bytes in 2 directories\n"), std::string::npos) << r.out;
}

// A link to a file is listed as a link and kept out of the totals; a file with several names
// counts once, at the first of them in the listing, whatever the number of threads.
TEST_F(NdirTest, LinksStayOutOfTheTotalsAndAFileCountsOnce) {
  const std::string tree = root_ + "/Links";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/A").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/B").c_str(), 0755), 0);
  make_sized(tree + "/A/data.bin", 3000000);
  // copy.bin sorts before data.bin, so the name made second is the one that counts, which shows
  // that the order of the listing decides and not the order of creation.
  ASSERT_EQ(link((tree + "/A/data.bin").c_str(), (tree + "/A/copy.bin").c_str()), 0);
  ASSERT_EQ(link((tree + "/A/data.bin").c_str(), (tree + "/B/again.bin").c_str()), 0);
  make_sized(tree + "/B/own.txt", 10);
  ASSERT_EQ(symlink("../A/data.bin", (tree + "/B/link.bin").c_str()), 0);
  ASSERT_EQ(symlink((data_ + "/Sub/huge.bin").c_str(), (tree + "/outside").c_str()), 0);

  const Outcome one = ndir({tree, "/SUB"}, {"NDIR_THREADS=1"});
  ASSERT_EQ(one.status, 0) << one.err;
  for (const char* threads : {"2", "8"}) {
    const Outcome many = ndir({tree, "/SUB"}, {std::string("NDIR_THREADS=") + threads});
    EXPECT_EQ(many.out, one.out) << threads;
  }
  std::map<std::string, FileLine> by_name;
  // Looking up a missing name in this map makes an empty FileLine, so a lost line shows as a wrong
  // size field instead of ending the test.
  for (const FileLine& f : file_lines(one.out)) by_name[f.name] = f;
  EXPECT_EQ(by_name["copy.bin"].size_field, "    3,000,000");
  EXPECT_EQ(by_name["copy.bin"].tail, "");  // first in the listing: counted
  // Split for the same reason as the name with "byte" above: the c of "counted" is a hex digit and
  // would be drawn into the escape.
  EXPECT_EQ(by_name["data.bin"].tail, "\x1f" "counted=no");
  EXPECT_EQ(by_name["again.bin"].tail, "\x1f" "counted=no");
  EXPECT_EQ(by_name["again.bin"].size_field, "    3,000,000");
  EXPECT_EQ(by_name["link.bin"].size_field, "  <FILE LINK>");
  EXPECT_EQ(by_name["outside"].size_field, "  <FILE LINK>");
  // Directory A has two file lines but one file, so its summary has 3,000,000 bytes once. In B the
  // further name and the link add nothing and own.txt remains with 10, which gives 3,000,010 in
  // all.
  EXPECT_NE(one.out.find("\n                1 file in dir, 3,000,000 bytes\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\n                1 file in dir, 10 bytes\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\n                2 files in all, 3,000,010 bytes in 3 directories\n"),
            std::string::npos)
      << one.out;
  // Filters and /FO list files only: no links.
  const Outcome files = ndir({tree, "/SUB", "/FO"});
  // The four are copy.bin, data.bin, again.bin and own.txt: further names of a file are still
  // listed, while both links and the lines of A and B are gone.
  EXPECT_EQ(file_lines(files.out).size(), 4u) << files.out;
}

// One directory of more entries than NDIR_SHARED_FROM has them shared among the threads: the
// listing and the notes are those of one thread, whatever the options.
TEST_F(NdirTest, AFlatDirectoryIsListedAsByOneThread) {
  const std::string flat = root_ + "/Flat";
  ASSERT_EQ(mkdir(flat.c_str(), 0755), 0);
  for (int i = 0; i < 5000; ++i) {
    char name[64];
    // 7919 has no factor in common with 5000, so the remainders take each number from 0 to 4999
    // once: no name is repeated, and the files are made out of name order (i = 1 gives f02919, i =
    // 2 gives f00838).
    std::snprintf(name, sizeof name, "%s/f%05d%s", flat.c_str(), (i * 7919) % 5000,
                  i % 97 == 0 ? "-a-rather-long-name.dat" : ".dat");
    // The step spreads the sizes over 0 to 3,999,999, so the /SIZE variant has many files to keep
    // and many to drop.
    make_sized(name, (i * 104729) % 4000000);
  }
  make_sized(flat + "/bad\xff", 3000001);
  make_sized(flat + "/\xe6\x97\xa5.txt", 12000000000LL);
  make_sized(flat + "/hard.dat", 2500000);
  ASSERT_EQ(link((flat + "/hard.dat").c_str(), (flat + "/zz hard link").c_str()), 0);
  ASSERT_EQ(symlink("hard.dat", (flat + "/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (flat + "/broken").c_str()), 0);
  ASSERT_EQ(mkdir((flat + "/sub").c_str(), 0755), 0);
  make_sized(flat + "/sub/inner", 7);
  ASSERT_EQ(link((flat + "/hard.dat").c_str(), (flat + "/sub/hard too").c_str()), 0);
  const std::vector<std::vector<std::string>> variants = {
      {flat},
      {flat, "/SUB"},
      {flat, "/SIZE", "GR", "2,000,000"},
      {flat, "/REV", "/SORT", "SIZE"},
      {flat, "/SORT", "DATE", "/FO"},
      {flat + "/F0001*", "/SUB"},
      {flat + "/NOTHING*"},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v[0] + " " + v.back());
    // A threshold far above the number of entries keeps this run from sharing out the directory.
    // The runs compared with it leave the threshold unset, and one of them has a single thread, so
    // the shared path is also tested without any race.
    const Outcome one = ndir(v, {"NDIR_THREADS=1", "NDIR_SHARED_FROM=100000"});
    ASSERT_EQ(one.status, 0) << one.err;
    for (const char* threads : {"1", "8"}) {
      const Outcome shared = ndir(v, {std::string("NDIR_THREADS=") + threads});
      EXPECT_EQ(shared.out, one.out) << threads;
      EXPECT_EQ(shared.err, one.err) << threads;
    }
  }
}

TEST_F(NdirTest, HelpShowsTheHelpFile) {
  const std::string help = slurp(std::string(TALVEN_SOURCE_DIR) + "/tools/ndir/NDIR.HLP");
  ASSERT_FALSE(help.empty());
  // Plain DOS text: CR LF line ends, at most 80 columns, printable ASCII.
  std::istringstream in(help);
  std::string line;
  // getline removes the LF and leaves the CR, so even a blank line of the help has one character
  // here. An empty one would mean an LF without its CR.
  while (std::getline(in, line)) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\r');
    line.pop_back();
    EXPECT_LE(line.size(), 80u) << line;
    for (char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line;
  }
  for (const char* opt :
       {"/SUB", "/FO", "/ALLOC", "/SIZE", "/OWNER", "/UPDATE", "/SORT", "/REV", "/HELP", "NDIR_THREADS",
        "NDIR_SHARED_FROM"})
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
  // Shown from the current directory when it has one, else the copy next to the program.
  for (const char* flag : {"/HELP", "/?", "/h"}) {
    Outcome r = ndir({flag});
    EXPECT_EQ(r.status, 0);
    // Compared byte for byte, so the CR LF line ends of the help file must come through unchanged.
    EXPECT_EQ(r.out, help) << flag;
  }
}

}  // namespace
