// BROWSE, the viewer: what it gives the pager never holds a control sequence, and its
// temporary copy is gone however the viewing ends (the pager done, the pager failing, the
// terminal closed, the viewer terminated).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace fs = std::filesystem;
using testing_support::read_all;

namespace {

const std::string kBrowse = std::string(TALVEN_BUILD_DIR) + "/tools/BROWSE";

class Viewer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::make_temp_dir("talven-viewer-");
    ASSERT_FALSE(dir_.empty());
    fs::create_directory(temp());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path temp() const { return dir_ / "tmp"; }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }

  // Starts BROWSE on file with this PAGER and the private temporary directory; output to OUT.
  pid_t start(const std::string& file, const std::string& pager) {
    std::vector<std::string> env = {"PAGER=" + pager, "TMPDIR=" + temp().string(), "PATH=/usr/bin:/bin"};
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

  fs::path dir_;
};

TEST_F(Viewer, ControlSequencesOfAReportReachThePagerAsGlyphs) {
  // Set the title, write the clipboard, clear the screen, a C1 CSI in code page 437 (0x9B is
  // "¢"), a bell, a tab, a lone CR, a page break, box characters.
  put("HOSTILE.QRY",
      "\x1b]2;PWNED\x07 title\r\n\x1b]52;c;SGVsbG8=\x07\r\n\x1b[2J\x1b[Hclear\r\n\x9b"
      "2J\tTAB\r\nA\rB\r\n\f\r\n\xda\xc4\xbf\x7f\r\n\x1a");
  ASSERT_EQ(finish(start("HOSTILE.QRY", "cat")), 0);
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

TEST_F(Viewer, TheTemporaryCopyIsRemovedHoweverTheViewingEnds) {
  put("MONTHLY.QRY", "LAN Disk Audit Report\r\n\f\r\n");
  struct Case {
    const char* pager;
    int exit_status;
  } ends[] = {{"cat >/dev/null", 0}, {"false", 1}, {"/nonexistent/pager", 127}};
  for (const auto& c : ends) {
    SCOPED_TRACE(c.pager);
    const int status = finish(start("MONTHLY.QRY", c.pager));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
    EXPECT_TRUE(temp_empty());
  }
  for (int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const pid_t pid = start("MONTHLY.QRY", "exec sleep 30 #");
    bool copied = false;  // the copy is there while the pager runs
    for (int i = 0; i < 500 && !copied; ++i) {
      for (const auto& d : fs::directory_iterator(temp()))
        copied = copied || fs::exists(d.path() / "MONTHLY.QRY");
      if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(copied);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pager is running
    kill(pid, sig);
    const int status = finish(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(temp_empty());
  }
}

}  // namespace
