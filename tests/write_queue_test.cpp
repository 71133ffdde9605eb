// The writers' line of a data file (sqlite::WriteQueue): turns in the order they were asked
// for, a station that ends never blocks the line, and a wait in it ends at the busy limit or on
// a termination signal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/waits.hpp"
#include "store/keyed_error.hpp"
#include "store/keyed_file.hpp"
#include "store/sqlite_link.hpp"
#include "support/temp_dir.hpp"

using platform::sqlite::WriteQueue;

namespace {

class WriteLine : public testing_support::TempDirTest {
 protected:
  std::string lock() const { return (dir_ / "QUERY.LCK").string(); }
  long tickets_given() const {
    const std::string b = testing_support::read_all(lock()).substr(0, 8);
    long t = 0;
    for (unsigned char c : b) t = t << 8 | c;
    return t;
  }
  void TearDown() override {
    platform::note_termination(0);
    platform::KeyedFile::set_busy_limit_ms(10000);
    TempDirTest::TearDown();
  }
};

TEST_F(WriteLine, TurnsComeInTheOrderTheyWereAskedFor) {
  WriteQueue first(lock());
  ASSERT_EQ(first.enter(nullptr), 0);
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.emplace_back([&, i] {
      WriteQueue q(lock());
      EXPECT_EQ(q.enter(nullptr), 0);
      {
        std::lock_guard<std::mutex> g(m);
        order.push_back(i);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      q.leave();
    });
    // Each one asks after the one before it has taken its ticket (the next ticket, the first
    // 8 bytes of the lock file, moved on).
    for (int spins = 0; spins < 1000 && tickets_given() < i + 2; ++spins)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(order.empty()) << "a turn came while the first station was at work";
  first.leave();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(WriteLine, AStationThatEndsInLineOrAtWorkBlocksNoOne) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    WriteQueue q(lock());
    if (q.enter(nullptr) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    pause();  // at work until killed
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  WriteQueue waiting(lock());
  std::atomic<bool> turned{false};
  std::thread t([&] {
    EXPECT_EQ(waiting.enter(nullptr), 0);
    turned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(turned);
  const auto killed = std::chrono::steady_clock::now();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(2));
  waiting.leave();
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(WriteLine, AWaitEndsAtTheBusyLimitAndOnATerminationSignal) {
  WriteQueue first(lock());
  ASSERT_EQ(first.enter(nullptr), 0);
  platform::KeyedFile::set_busy_limit_ms(300);
  {
    WriteQueue q(lock());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.enter(nullptr), platform::kSharingViolation);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  platform::KeyedFile::set_busy_limit_ms(60000);
  {
    WriteQueue q(lock());
    std::thread later([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      platform::note_termination(SIGTERM);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.enter(nullptr), platform::kSharingViolation);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    later.join();
  }
  platform::note_termination(0);
  // A station that gave up left the line: the next one after the first still gets its turn.
  WriteQueue after(lock());
  std::thread t([&] { EXPECT_EQ(after.enter(nullptr), 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  first.leave();
  t.join();
  after.leave();
}

}  // namespace
