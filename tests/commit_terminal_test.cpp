// The real program in a real terminal (tmux) commits a change while another program keeps
// QUERY.DAT locked longer than the file layer's busy wait: another station's change made before
// is never overwritten without the comparison.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "support/read_lock.hpp"
#include "support/scenario.hpp"
#include "support/real_terminal.hpp"
#include "support/tmux.hpp"

using testing_support::ReadLockHolder;
using testing_support::TmuxPane;

namespace {

std::string program() { return testing_support::talven_program(); }

class RealTerminalCommit : public testing_support::Scenario {};

TEST_F(RealTerminalCommit, UnderAnotherProgramsLockNothingIsWrittenBlind) {
  if (!ReadLockHolder::available()) GTEST_SKIP() << "no sqlite3 shell";
  make_files({{"AUDIT", "AS IT WAS", "NDIR ."}});
  TmuxPane a(program(), dir_.string());
  if (!a.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(a.wait_for("AS IT WAS")) << a.dump();
  a.keys({"Enter"});
  ASSERT_TRUE(a.wait_for("Record will be Changed")) << a.dump();
  a.keys({"Enter", "End"});
  a.text(" BY A");
  ASSERT_TRUE(a.wait_for("AS IT WAS BY A")) << a.dump();

  {  // Another station changes the query and commits.
    platform::KeyedFile b(data::query_layout(), "station-B");
    ASSERT_TRUE(b.share()) << b.errtext();
    auto* rec = reinterpret_cast<data::QueRecord*>(b.buffer());
    data::assign(rec->QUERYFIL, 15, "AUDIT");
    ASSERT_TRUE(b.get_key()) << b.errtext();
    data::assign(rec->QUERYDES, 50, "SET BY B");
    ASSERT_TRUE(b.put()) << b.errtext();
  }
  auto holder = std::make_unique<ReadLockHolder>("QUERY.DAT", "QUERY", 14);
  ASSERT_TRUE(holder->holding());
  a.keys({"C-Enter"});
  // The commit either gives up after the busy wait with the stop box, or waits for the lock
  // and then compares; it never reports success.
  const std::string stop = "Error: SHARING VIOLATION Changin";
  bool gave_up = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const std::string screen = a.dump();
    if (screen.find(stop) != std::string::npos) {
      gave_up = true;
      break;
    }
    if (screen.find("CHANGED BY ANOTHER STATION") != std::string::npos) break;
    ASSERT_NE(screen.find("Record will be Changed"), std::string::npos) << "the form closed:\n" << screen;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  holder->release();
  EXPECT_EQ(stored(), std::vector<std::string>{"AUDIT|SET BY B|NDIR ."});
  if (gave_up) {
    EXPECT_TRUE(a.wait_for("Press Esc to quit program, Enter to continue")) << a.dump();
    a.keys({"Enter"});  // go on: the form is still open with what the user typed
    ASSERT_TRUE(a.wait_gone(stop)) << a.dump();
    EXPECT_TRUE(a.wait_for("Record will be Changed")) << a.dump();
    EXPECT_TRUE(a.wait_for("AS IT WAS BY A")) << a.dump();
    a.keys({"C-Enter"});  // committing again compares, now that the lock is gone
  }
  ASSERT_TRUE(a.wait_for("CHANGED BY ANOTHER STATION")) << a.dump();
  EXPECT_TRUE(a.wait_for("Query Desc: SET BY B")) << a.dump();
  EXPECT_EQ(stored(), std::vector<std::string>{"AUDIT|SET BY B|NDIR ."});
  a.keys({"C-Escape"});
  ASSERT_TRUE(a.wait_gone("Query Desc:")) << a.dump();
  a.keys({"Escape"});
}

}  // namespace
