/*
 * Runs command lines and argument vectors through run_command and run_program and checks what they
 * leave behind: exit status, files in the current directory, and messages on standard error. The
 * fixture points the tools directory at a test program that writes its arguments and one
 * environment setting to a record file, so a test can read back what a child was really given. The
 * tools directory, the environment, the current directory and the Screen object belong to the
 * whole process, so setup and teardown put them in a known state around each test.
 */
#include "platform/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/screen.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using platform::run_command;
using platform::run_program;

namespace {

// A file that cannot be opened reads as empty text, so a test that must tell a missing file from
// an empty one asks fs::exists as well. Binary mode keeps CR LF and control bytes as they are on
// disk.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream closes on return, so the text is on disk before the command under test opens the
// file.
void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Tells a file changed in place (same number) from one replaced by a new file of the same name. A
// failed stat gives 0.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each test runs in a fresh current directory, with the recording test program as the
// only stand-in tool and its record file named in the environment.
class Command : public testing_support::TempDirTest {
 protected:
  Command() : TempDirTest("talven-cmd.") {}
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal failure in the base setup returns from that function alone; without this check the
    // rest would run with no directory of its own.
    if (HasFatalFailure()) return;
    work_in();
    // Copied into a string, since a later setenv may invalidate the pointer getenv returned. An
    // unset PATH is kept as empty text.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    platform::set_tools_dir(std::string(TALVEN_BUILD_DIR) + "/tools-test");
    ASSERT_TRUE(fs::exists(platform::tools_dir() + "/RECORD")) << "build the target talven_testrec";
    // An absolute path, so the record lands in the test's directory wherever the child runs.
    setenv("RECORD_FILE", (dir_ / "record.txt").c_str(), 1);
    platform::Screen::get().reset();
  }
  void TearDown() override {
    leave();
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("RECORD_FILE");
    unsetenv("SERVER_VOLUME_PREFIX");
    unsetenv("PAGER");
    // A quit requested by a test stays set in the shared Screen and would make later commands
    // return -1.
    platform::Screen::get().reset();
    TempDirTest::TearDown();
  }
  // Runs of RECORD add to the one file, so a test that starts it several times finds the records
  // in order.
  std::string record() { return read(dir_ / "record.txt"); }

  std::string old_path_;
};

TEST_F(Command, CopyReplacesOrCreatesTheDestination) {
  // The length is given because the text holds a zero byte: without the 14, the string would end
  // after "head". The bytes after \x1a, the DOS end-of-file mark, must be copied too.
  std::string binary("head\0\r\n\x1a\xff tail", 14);
  write("A", binary);
  // Longer than the 14 new bytes, so a copy that did not cut the old file short would leave a
  // tail.
  write("OLD", "a much longer old content that must not survive the copy");
  EXPECT_EQ(run_command("COPY A NEW"), 0);
  EXPECT_EQ(read("NEW"), binary);
  EXPECT_EQ(run_command("COPY A OLD"), 0);
  EXPECT_EQ(read("OLD"), binary);
  EXPECT_EQ(read("A"), binary);
  // A large file goes through whole, not only its first chunk.
  std::string big(3 << 20, 'x');
  big.back() = 'E';
  write("BIG", big);
  EXPECT_EQ(run_command("COPY BIG BIG2"), 0);
  EXPECT_EQ(read("BIG2"), big);
}

TEST_F(Command, JoinIntoAThirdFileInEveryPlusSpelling) {
  // The plus may touch either name, both or neither, and /B must not be taken for a file name.
  for (const char* text : {"COPY A+B C", "copy A + B C", "Copy A +B C", "COPY A+ B C", "COPY /B A+B C"}) {
    SCOPED_TRACE(text);
    write("A", "first\r\n");
    write("B", "second\r\n");
    write("C", "old content of C, longer than the join result");
    EXPECT_EQ(run_command(text), 0);
    EXPECT_EQ(read("C"), "first\r\nsecond\r\n");
    EXPECT_EQ(read("A"), "first\r\n");
    EXPECT_EQ(read("B"), "second\r\n");
  }
}

TEST_F(Command, JoinIntoTheFirstFileAppendsInPlace) {
  std::string report(1 << 20, 'r');
  write("TEMP.FIL", report);
  write("MONTHLY.ERR", "unusual\r\n\f\r\n");
  // The first source is also the destination here: its 1 MiB stays where it is and the second file
  // is added at its end, which the unchanged inode shows.
  ino_t before = inode("TEMP.FIL");
  EXPECT_EQ(run_command("COPY TEMP.FIL+MONTHLY.ERR TEMP.FIL"), 0);
  EXPECT_EQ(read("TEMP.FIL"), report + "unusual\r\n\f\r\n");
  EXPECT_EQ(inode("TEMP.FIL"), before);
  // Without a destination the sources are joined into the first, as DOS does.
  write("X", "x");
  write("Y", "y");
  EXPECT_EQ(run_command("COPY X+Y"), 0);
  EXPECT_EQ(read("X"), "xy");
}

TEST_F(Command, CopyOntoItselfIsRefusedAndLeavesTheFileIntact) {
  // The same file by the same name, by another spelling of its path, and by leaving the
  // destination out: comparing the names as text would miss the second.
  for (const char* text : {"COPY A A", "COPY A ./A", "COPY A"}) {
    SCOPED_TRACE(text);
    write("A", "keep me");
    testing::internal::CaptureStderr();
    EXPECT_NE(run_command(text), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be copied onto itself"), std::string::npos);
    EXPECT_EQ(read("A"), "keep me");
  }
}

TEST_F(Command, FailedCopyLeavesTheDestinationUnchanged) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"COPY MISSING D", "File not found - MISSING"},
      {"COPY A+MISSING D", "File not found - MISSING"},
      {"COPY MISSING+A A", "File not found - MISSING"},
      {"COPY A+D D", "Content of destination lost before copy"},
      {"COPY", "Required parameter missing"},
      {"COPY A D E", "Too many parameters"},
  };
  // The faults must be found before the destination is opened for writing. In "COPY MISSING+A A"
  // the destination is itself a source, so cutting it first would lose A. "COPY A+D D" is refused
  // because D would be overwritten before it is read; joining into the first source has no such
  // conflict.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("A", "source");
    write("D", "old destination");
    testing::internal::CaptureStderr();
    EXPECT_NE(run_command(c.text), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
    EXPECT_EQ(read("D"), "old destination");
    EXPECT_EQ(read("A"), "source");
  }
}

TEST_F(Command, MessagesOfAnInternalCommandFollowItsRedirection) {
  write("D", "old");
  EXPECT_NE(run_command("COPY MISSING D > ERR.TXT"), 0);
  EXPECT_EQ(read("ERR.TXT"), "File not found - MISSING\n");
  EXPECT_EQ(read("D"), "old");
  write("A", "a");
  // A copy that succeeds writes no message, so appending to ERR.TXT leaves it as it was.
  EXPECT_EQ(run_command("COPY A E >>ERR.TXT"), 0);
  EXPECT_EQ(read("ERR.TXT"), "File not found - MISSING\n");
  EXPECT_EQ(read("E"), "a");
}

TEST_F(Command, EraseDeletesAndReportsAMissingFile) {
  write("TEMP.FIL", "x");
  EXPECT_EQ(run_command("ERASE TEMP.FIL"), 0);
  EXPECT_FALSE(fs::exists("TEMP.FIL"));
  testing::internal::CaptureStderr();
  EXPECT_NE(run_command("erase TEMP.FIL"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("File not found - TEMP.FIL"), std::string::npos);
  fs::create_directory("SUB");
  testing::internal::CaptureStderr();
  EXPECT_NE(run_command("ERASE SUB"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Access denied"), std::string::npos);
  EXPECT_TRUE(fs::exists("SUB"));
}

// A name holding control bytes (a damaged query name) reaches the terminal as the code page's
// glyphs, never as a control sequence (here: set the title, clear the screen).
TEST_F(Command, MessagesShowControlBytesOfNamesAsGlyphs) {
  const std::string hostile = "\x1b]2;OWNED\x07\x1b[2J";
  // The name goes once as an argument of an internal command and once as the program to start,
  // since both failures print it.
  for (const auto& argv : {std::vector<std::string>{"ERASE", hostile}, std::vector<std::string>{hostile}}) {
    testing::internal::CaptureStderr();
    EXPECT_NE(run_program(argv), 0);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    EXPECT_NE(out.find("\u2190]2;OWNED\u2022\u2190[2J"), std::string::npos) << out;  // ←]2;OWNED•←[2J
  }
}

TEST_F(Command, BlanksAndControlCharactersAroundTheTextAreRemoved) {
  write("A", "a");
  EXPECT_EQ(run_command(" \t\x01 cOpY A B \r\n\x1a "), 0);
  EXPECT_EQ(read("B"), "a");
  EXPECT_EQ(run_command("   echo hi > OUT.QRY   \r\n"), 0);
  EXPECT_EQ(read("OUT.QRY"), "hi\n");
  EXPECT_EQ(fs::directory_entry("OUT.QRY").exists(), true);
  // Nothing is left after trimming, and that counts as success; an empty argument vector gives -1
  // instead.
  EXPECT_EQ(run_command(" \r\n "), 0);
}

TEST_F(Command, LongCommandKeepsItsRedirection) {
  std::string words(200, 'w');
  std::string text = "echo " + words + " > LONGNAME.QRY";
  // 5 + 200 + 15 = 220 characters: the redirection starts after the first 205, so a command cut at
  // 122 would lose it whole.
  ASSERT_GT(text.size(), 122u);
  EXPECT_EQ(run_command(text), 0);
  EXPECT_EQ(read("LONGNAME.QRY"), words + "\n");
}

TEST_F(Command, WildcardsReachTheCommandUnexpanded) {
  write("ONE.TXT", "");
  write("TWO.TXT", "");
  // Had the shell expanded the patterns, the output would name ONE.TXT and TWO.TXT.
  EXPECT_EQ(run_command("echo * *.TXT > X.QRY"), 0);
  EXPECT_EQ(read("X.QRY"), "* *.TXT\n");
}

TEST_F(Command, ExitStatusOfTheCommand) {
  EXPECT_EQ(run_command("exit 3"), 3);
  EXPECT_EQ(run_command("NO_SUCH_PROGRAM_ANYWHERE"), 127);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_program({"NO_SUCH_PROGRAM_ANYWHERE"}), 127);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Bad command or file name"), std::string::npos);
  EXPECT_EQ(run_program({}), -1);
}

TEST_F(Command, HostileValuesReachTheProgramAsSingleArguments) {
  write("x", "still here");
  // The first element is the program, so RECORD counts seven arguments, the empty last one
  // included. A shell reading these values would delete x and create pwned and pwned2.
  std::vector<std::string> args = {"RECORD", "A;rm x", "$(touch pwned)", "a b", "*", "`touch pwned2`", "-d", ""};
  EXPECT_EQ(run_program(args), 0);
  EXPECT_EQ(record(),
            "argc=7\n[A;rm x]\n[$(touch pwned)]\n[a b]\n[*]\n[`touch pwned2`]\n[-d]\n[]\n"
            "SERVER_VOLUME_PREFIX=ZEL/SYS\n");
  EXPECT_EQ(read("x"), "still here");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(Command, InternalCommandsThroughTheArgumentVector) {
  write("a b", "spaced");
  write("A;rm x", "semi");
  EXPECT_EQ(run_program({"copy", "a b", "c d"}), 0);
  EXPECT_EQ(read("c d"), "spaced");
  // The plus may also be an element of its own, while names with blanks or semicolons stay whole.
  EXPECT_EQ(run_program({"COPY", "A;rm x", "+", "a b", "J"}), 0);
  EXPECT_EQ(read("J"), "semispaced");
  EXPECT_EQ(run_program({"ERASE", "c d"}), 0);
  EXPECT_FALSE(fs::exists("c d"));
}

TEST_F(Command, ToolsDirectoryIsSearchedBeforePath) {
  // A program of the same name earlier on the caller's PATH must not be the one that runs.
  fs::create_directory("decoy");
  // The decoy writes to the same record file, so its run would show there as "decoy".
  write("decoy/RECORD", "#!/bin/sh\necho decoy >> \"$RECORD_FILE\"\n");
  fs::permissions("decoy/RECORD", fs::perms::owner_all);
  setenv("PATH", ((dir_ / "decoy").string() + ":" + old_path_).c_str(), 1);
  EXPECT_EQ(run_program({"RECORD", "1"}), 0);
  EXPECT_EQ(run_command("RECORD 2"), 0);
  EXPECT_EQ(run_command("record 3"), 0);  // names are found without regard to case
  std::string r = record();
  EXPECT_EQ(r.find("decoy"), std::string::npos) << r;
  EXPECT_NE(r.find("[1]"), std::string::npos) << r;
  EXPECT_NE(r.find("[2]"), std::string::npos) << r;
  EXPECT_NE(r.find("[3]"), std::string::npos) << r;
  // Programs that are not tools are still found on PATH.
  EXPECT_EQ(run_command("echo found > F.TXT"), 0);
  EXPECT_EQ(read("F.TXT"), "found\n");
}

TEST_F(Command, ChildSeesTheServerVolumePrefixOfTheSettings) {
  setenv("SERVER_VOLUME_PREFIX", "FROM/ENV", 1);  // the program's own environment does not count
  EXPECT_EQ(run_program({"RECORD"}), 0);
  // Written between two runs in one process: the second child sees the new value, so the setting
  // is not fixed at the first command. The CR of the line end is not part of the value.
  write("TALVEN.INI", "SERVER_VOLUME_PREFIX=FS1/VOL\r\n");
  EXPECT_EQ(run_command("RECORD"), 0);
  EXPECT_EQ(record(), "argc=0\nSERVER_VOLUME_PREFIX=ZEL/SYS\nargc=0\nSERVER_VOLUME_PREFIX=FS1/VOL\n");
}

TEST_F(Command, ChildGetsDefaultSignalsAndTheProgramKeepsItsOwn) {
  // If the child inherited an ignored SIGINT, its kill would do nothing and "exit 0" would give 0
  // instead of 128 + 2 = 130.
  struct sigaction before {}, after {};
  ::sigaction(SIGINT, nullptr, &before);
  // A child that interrupts itself dies of it: the ignoring is the program's only.
  EXPECT_EQ(run_command("kill -INT $$; exit 0"), 128 + SIGINT);
  EXPECT_EQ(run_command("kill -TSTP $$; exit 5"), 5);  // a stopped child is continued
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST_F(Command, BrowseShowsTheDosTextAndReportsAMissingFile) {
  platform::set_tools_dir(std::string(TALVEN_BUILD_DIR) + "/tools");
  setenv("PAGER", "cat > VIEW.TXT", 1);
  // Each byte has its fate in the expected view: CR LF becomes a line feed, the form feed shows as
  // ♀, \xb3 becomes │, and the closing \x1a is dropped.
  write("MONTHLY.QRY", "LAN Disk Audit Report\r\n\f\r\nSYS:\xb3 x\r\n\x1a");
  EXPECT_EQ(run_command("BROWSE MONTHLY.QRY"), 0);
  EXPECT_EQ(read("VIEW.TXT"), "LAN Disk Audit Report\n\u2640\nSYS:\u2502 x\n");
  // Removed so that its absence below proves the pager was not started for a missing file.
  fs::remove("VIEW.TXT");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_program({"BROWSE", "NEVERRUN.QRY"}), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("NEVERRUN.QRY: file not found"), std::string::npos);
  EXPECT_FALSE(fs::exists("VIEW.TXT"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_program({"BROWSE"}), 2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Usage: BROWSE <file>"), std::string::npos);
  unsetenv("PAGER");
}

TEST_F(Command, NprintRefusesWrongUseAndAMissingFile) {
  platform::set_tools_dir(std::string(TALVEN_BUILD_DIR) + "/tools");
  struct Case {
    std::vector<std::string> argv;
    int rc;
    const char* message;
  } cases[] = {
      {{"NPRINT", "MONTHLY.QRY"}, 2, "Usage: NPRINT <file> Q=<queue>"},
      {{"NPRINT", "MONTHLY.QRY", "Q=A", "Q=B"}, 2, "Usage"},
      {{"NPRINT", "NEVERRUN.QRY", "q=LASER1"}, 1, "NEVERRUN.QRY: file not found"},
      {{"NPRINT", "MONTHLY.QRY", "Q="}, 1, "no print queue given"},
  };
  // The report exists, so the "Q=" case can fail for nothing but its empty queue name. A wrong
  // number of arguments gives 2, a missing file or queue name 1.
  write("MONTHLY.QRY", "report\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_program(c.argv), c.rc);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
  }
}

TEST_F(Command, NothingRunsWhileTheProgramIsEnding) {
  write("A", "a");
  // From here a shell command, an internal command and a program started directly are each refused
  // with -1 before they touch a file.
  platform::Screen::get().request_quit();
  EXPECT_EQ(run_command("echo x > MADE"), -1);
  EXPECT_EQ(run_command("COPY A B"), -1);
  EXPECT_EQ(run_program({"RECORD"}), -1);
  EXPECT_FALSE(fs::exists("MADE"));
  EXPECT_FALSE(fs::exists("B"));
  EXPECT_FALSE(fs::exists("record.txt"));
}

}  // namespace
