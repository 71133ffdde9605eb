// BROWSE, the viewer: what it gives the pager never holds a control sequence, it writes no
// copy of the report anywhere, and nothing of it is left however the viewing ends (the pager
// done, the pager failing or leaving early, the terminal closed, the viewer terminated). In a
// real terminal, less shows a big report's first page at once under the report's own name,
// and its end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

extern char** environ;

namespace fs = std::filesystem;
using testing_support::read_all;

namespace {

const std::string kBrowse = std::string(TALVEN_BUILD_DIR) + "/tools/BROWSE";

class Viewer : public testing_support::TempDirTest {
 protected:
  Viewer() : TempDirTest("talven-viewer-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directory(temp());
  }
  fs::path temp() const { return dir_ / "tmp"; }

  // Starts BROWSE on file with this PAGER (and more of the environment) and the private
  // temporary directory; output to OUT.
  pid_t start(const std::string& file, const std::string& pager, const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> env = {"PAGER=" + pager, "TMPDIR=" + temp().string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), more_env.begin(), more_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = kBrowse, arg = (dir_ / file).string();
    char* argv[] = {prog.data(), arg.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, (dir_ / "OUT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  // Waits (at most 10 s) for pid to end; its wait status, or -1 when it did not end.
  static int finish(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  bool temp_empty() const { return fs::is_empty(temp()); }
  // Processes whose command line names this test's directory (BROWSE itself, the text's
  // writer, a pager given the file), other than `except`.
  std::vector<std::string> left_running(pid_t except = 0) const {
    // A process may end while it is looked at: its entry then reads as empty (a read of a
    // vanished process's cmdline fails with ESRCH, which a stream would throw on).
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = it->path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(except)) continue;
      std::string cmd;
      const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, static_cast<size_t>(n));
      ::close(fd);
      if (cmd.find(dir_.string()) != std::string::npos) found.push_back(pid + ": " + cmd);
    }
    EXPECT_FALSE(ec) << ec.message();
    return found;
  }
};

TEST_F(Viewer, ControlSequencesOfAReportReachThePagerAsGlyphs) {
  // Set the title, write the clipboard, clear the screen, a C1 CSI in code page 437 (0x9B is
  // "¢"), a bell, a tab, a lone CR, a page break, box characters.
  put("HOSTILE.QRY",
      "\x1b]2;PWNED\x07 title\r\n\x1b]52;c;SGVsbG8=\x07\r\n\x1b[2J\x1b[Hclear\r\n\x9b"
      "2J\tTAB\r\nA\rB\r\n\f\r\n\xda\xc4\xbf\x7f\r\n\x1a");
  // Every way the text reaches the pager: its standard input (cat, a pager of the user's),
  // less's preprocessor (less copies to a file what it would show), and less where it allows
  // no preprocessor, or is told to use none.
  struct Way {
    const char* pager;
    std::vector<std::string> env;
    std::string file = "HOSTILE.QRY";
  } ways[] = {{"cat", {}}, {"cat -u", {}}, {"less", {}}, {"/usr/bin/less -f", {}},
              {"less", {"LESS=-L"}}, {"less -L", {}}, {"less", {"LESSSECURE=1"}},
              // a name that less, told to quote with an escape the shell does not know, would
              // put into the preprocessor's command so that the command fails
              {"less", {"LESSMETAESCAPE=-"}, "it's \"x\" y.QRY"}};
  for (const auto& way : ways) {
    SCOPED_TRACE(std::string(way.pager) + (way.env.empty() ? "" : " with " + way.env[0]));
    if (way.file != "HOSTILE.QRY") fs::copy_file(dir_ / "HOSTILE.QRY", dir_ / way.file, fs::copy_options::overwrite_existing);
    ASSERT_EQ(finish(start(way.file, way.pager, way.env)), 0);
    const std::string shown = read_all(dir_ / "OUT");
    for (size_t i = 0; i < shown.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(shown[i]);
      ASSERT_FALSE((c < 0x20 && c != '\n') || c == 0x7F) << "control byte " << int(c) << " at " << i;
      if (c == 0xC2 && i + 1 < shown.size()) {
        const unsigned char next = static_cast<unsigned char>(shown[i + 1]);
        ASSERT_FALSE(next >= 0x80 && next <= 0x9F) << "C1 character at " << i;
      }
    }
    EXPECT_EQ(shown,
              "\u2190]2;PWNED\u2022 title\n\u2190]52;c;SGVsbG8=\u2022\n\u2190[2J\u2190[Hclear\n\u00a22J     TAB\n"
              "A\u266aB\n\u2640\n\u250c\u2500\u2510\u2302\n");
    EXPECT_TRUE(temp_empty());
  }
}

TEST_F(Viewer, TheTextIsTheSameWhereverTheFileIsCutIntoPieces) {
  // The file is read a piece at a time: a CR LF, a tab and a ^Z across the pieces' seams, a ^Z
  // that is not the last byte (shown), a lone CR at the very end (shown), and an empty file.
  const std::string run(262143, 'x');
  struct Case {
    std::string bytes, shown;
  } cases[] = {
      {run + "\r\nEND\r\n\x1a", run + "\nEND\n"},
      {run + "\tT\r\n", run + " T\n"},
      {run + "\x1a" + "Z\r", run + "\u2192Z\u266a"},
      {"", ""},
      {"\x1a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    put("PIECES.QRY", c.bytes);
    for (const char* pager : {"cat", "less"}) {
      SCOPED_TRACE(pager);
      ASSERT_EQ(finish(start("PIECES.QRY", pager)), 0);
      const std::string shown = read_all(dir_ / "OUT");
      EXPECT_EQ(shown.size(), c.shown.size());
      EXPECT_TRUE(shown == c.shown);
    }
  }
}

TEST_F(Viewer, AFileThatCannotBeReadAgainIsShownAsItComes) {
  // A named pipe (BROWSE /dev/stdin, say): read once, from wherever it is.
  ASSERT_EQ(mkfifo((dir_ / "PIPE.QRY").c_str(), 0600), 0);
  for (const char* pager : {"cat", "less"}) {
    SCOPED_TRACE(pager);
    const pid_t pid = start("PIPE.QRY", pager);
    int fd = -1;  // (without blocking: a BROWSE that never reads must not hang the test)
    for (int i = 0; i < 500 && fd < 0; ++i)
      if ((fd = open((dir_ / "PIPE.QRY").c_str(), O_WRONLY | O_NONBLOCK)) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(fd, 0);
    const std::string bytes = "A\x1b" "B\tC\r\n\f\r\n";
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    ASSERT_EQ(finish(pid), 0);
    EXPECT_EQ(read_all(dir_ / "OUT"), "A\u2190B     C\n\u2640\n");
  }
}

TEST_F(Viewer, NothingIsLeftHoweverTheViewingEnds) {
  put("MONTHLY.QRY", "LAN Disk Audit Report\r\n\f\r\n");
  // 20 MB, of which a pager that leaves early reads a little: the writer stops with it.
  std::string big;
  for (int i = 0; i < 400000; ++i) big += "FILE" + std::to_string(i) + ".DAT   1,234  1-01-93 \xb3\xdb\xb3 ZEL/SYS:USERS\r\n";
  put("BIG.QRY", big);
  struct Case {
    const char* file;
    const char* pager;
    int exit_status;
  } ends[] = {{"MONTHLY.QRY", "cat >/dev/null", 0},
              {"MONTHLY.QRY", "false", 1},
              {"MONTHLY.QRY", "/nonexistent/pager", 127},
              {"BIG.QRY", "head -c 100 >/dev/null", 0},
              {"BIG.QRY", "exec 0<&-; sleep 0.2", 0}};
  for (const auto& c : ends) {
    SCOPED_TRACE(c.pager);
    const int status = finish(start(c.file, c.pager));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
    EXPECT_TRUE(temp_empty());
    EXPECT_EQ(left_running(), std::vector<std::string>{});
  }
  for (int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path started = dir_ / "started";
    fs::remove(started);
    // The pager has read the first piece of the big report when it says it has started.
    // (the shell makes the mark itself: no child of the pager may outlive it)
    const pid_t pid = start("BIG.QRY", "head -c 4096 >/dev/null; : >'" + started.string() + "'; exec sleep 30");
    for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(started));
    EXPECT_TRUE(temp_empty());  // no copy while the pager runs either
    kill(pid, sig);
    const int status = finish(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(temp_empty());
    EXPECT_EQ(left_running(), std::vector<std::string>{});
  }
}

// less in a real terminal on a big report: the first page at once, under the report's own
// name, with the code page's glyphs; its end; a search back from the end; the first page again.
TEST(ViewerInTerminal, LessShowsTheFirstPageOfABigReportAndItsEnd) {
  const fs::path dir = testing_support::make_temp_dir("talven-viewer-tmux-");
  ASSERT_FALSE(dir.empty());
  {
    std::ofstream out(dir / "BIG.QRY", std::ios::binary);
    for (int page = 0; page < 5000; ++page) {  // 300,000 lines, 18 MB
      for (int line = 0; line < 59; ++line)
        out << "FILE" << page * 59 + line << ".DAT      1,234  1-01-93 \xb3\xdb\xb3 ZEL/SYS:USERS\r\n";
      out << "\f\r\n";
    }
    out << "LAST LINE OF THE REPORT\r\n\x1a";
  }
  testing_support::TmuxPane pane("sh -c 'env -u PAGER -u LESS " + kBrowse + " BIG.QRY; echo BROWSE-ENDED $?; sleep 30'",
                                 dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("FILE0.DAT      1,234  1-01-93 \u2502\u2588\u2502 ZEL/SYS:USERS")) << pane.dump();
  EXPECT_EQ(pane.row(2).rfind("FILE1.DAT      1,234  1-01-93 \u2502\u2588\u2502 ZEL/SYS:USERS   ", 0), 0u) << pane.dump();
  EXPECT_EQ(pane.row(25).substr(0, 8), "BIG.QRY ") << pane.dump();
  pane.keys({"End"});
  ASSERT_TRUE(pane.wait_for("LAST LINE OF THE REPORT", std::chrono::seconds(60))) << pane.dump();
  EXPECT_EQ(pane.row(22).substr(0, 14), "FILE294999.DAT") << pane.dump();
  EXPECT_EQ(pane.row(23), "\u2640" + std::string(79, ' ')) << pane.dump();
  EXPECT_TRUE(pane.wait_for("(END)")) << pane.dump();
  pane.text("?FILE123456\\.");
  pane.keys({"Enter"});
  EXPECT_TRUE(pane.wait_for("FILE123456.DAT")) << pane.dump();
  pane.keys({"Home"});
  EXPECT_TRUE(pane.wait_for("FILE0.DAT")) << pane.dump();
  pane.text("q");
  EXPECT_TRUE(pane.wait_for("BROWSE-ENDED 0")) << pane.dump();
  fs::remove_all(dir);
}

}  // namespace
