#include "util/timer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "support/wait.h"

namespace vigil {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::Eventually;

// Runs a pool on its own thread for the length of a test.
class RunningPool {
 public:
  explicit RunningPool(TimerPool& pool) : pool_(pool), thread_([this] { pool_.Run(); }) {}
  ~RunningPool() {
    pool_.Stop();
    thread_.join();
  }

 private:
  TimerPool& pool_;
  std::thread thread_;
};

// A job that asks for a period of 0 (or a time already past) is held back to the pool's
// floor instead of running again at once: the wait after it is never 0 long.
TEST(TimerPoolTest, ZeroPeriodWaitsTheFloor) {
  for (Duration asked : {Duration::zero(), -Duration(seconds(5)), Duration(milliseconds(1))}) {
    ManualClock clock;
    TimerPool pool("test", clock);
    std::atomic<int> runs{0};
    pool.Add(clock.Now(), [&]() -> std::optional<SysTime> {
      ++runs;
      return clock.Now() + asked;
    });
    RunningPool running(pool);
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(Eventually([&] { return runs.load() == i; }));
      ASSERT_TRUE(clock.WaitForSleepers(1));  // asleep with a deadline ahead
      clock.Advance(TimerPool::kMinPeriod - milliseconds(1));
      ASSERT_TRUE(clock.WaitForSleepers(1));  // still asleep: the floor is not reached
      EXPECT_EQ(runs.load(), i);
      clock.Advance(milliseconds(1));
    }
  }
}

// The threads that jobs ran on, noted from inside the runs.
class ThreadsSeen {
 public:
  void Note() {
    std::lock_guard lk(mu_);
    ids_.insert(std::this_thread::get_id());
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return ids_.size();
  }

 private:
  std::mutex mu_;
  std::set<std::thread::id> ids_;
};

// Quick jobs run on the thread that waited for them: no idle thread is started or woken
// to watch their runs. A job of the ordinary kind beside them gets its watcher.
TEST(TimerPoolTest, QuickJobsRunOnTheWaitingThreadAlone) {
  ManualClock clock;
  TimerPool pool("test", clock);
  ThreadsSeen ran_on;
  std::atomic<int> runs{0}, most_threads{0};
  for (int i = 0; i < 2; ++i) {
    pool.AddQuick(clock.Now() + seconds(1), [&]() -> std::optional<SysTime> {
      ran_on.Note();
      most_threads = std::max(most_threads.load(), pool.Threads());
      ++runs;
      return clock.Now() + seconds(1);
    });
  }
  RunningPool running(pool);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(seconds(1));
    ASSERT_TRUE(Eventually([&] { return runs.load() == 2 * i; }));
  }
  EXPECT_EQ(most_threads.load(), 1);
  EXPECT_EQ(ran_on.Count(), 1u);
  EXPECT_EQ(pool.Threads(), 1);

  std::atomic<int> ordinary{0};
  pool.Add(clock.Now() + seconds(1), [&]() -> std::optional<SysTime> {
    ++ordinary;
    return std::nullopt;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return ordinary.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 2; }));  // its watcher, kept idle
}

// A long run and a short one due together: the short one runs on the thread that took
// over the wait, with no idle thread left to watch it, so a thread is started; when the
// long run ends, one thread too many is idle. With two threads kept idle that thread
// stays, and the same threads serve round after round.
TEST(TimerPoolTest, KeptIdleThreadsServeLongRunsRoundAfterRound) {
  ManualClock clock;
  TimerPool pool("test", clock, 8, std::chrono::minutes(2), milliseconds(5), /*idle_threads=*/2);
  ThreadsSeen ran_on;
  std::atomic<int> runs{0};
  for (int i = 0; i < 2; ++i) {
    pool.Add(clock.Now() + seconds(1), [&, i]() -> std::optional<SysTime> {
      ran_on.Note();
      if (i == 0) std::this_thread::sleep_for(milliseconds(30));  // past the hand-off
      ++runs;
      return clock.Now() + seconds(1);
    });
  }
  RunningPool running(pool);
  for (int round = 1; round <= 8; ++round) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(seconds(1));
    ASSERT_TRUE(Eventually([&] { return runs.load() == 2 * round && pool.Running() == 0; }));
  }
  EXPECT_LE(ran_on.Count(), 3u);
  EXPECT_EQ(pool.Threads(), 3);
}

// A job that blocks does not delay another: the other one keeps its period on a second
// thread. The blocked job is not run again while its run is still going.
TEST(TimerPoolTest, SlowJobDelaysNoOtherAndNeverOverlapsItself) {
  ManualClock clock;
  TimerPool pool("test", clock);
  std::latch release(1);
  std::atomic<int> slow_runs{0}, slow_inside{0}, slow_max_inside{0}, fast_runs{0};
  const SysTime start = clock.Now();
  pool.Add(start + seconds(1), [&]() -> std::optional<SysTime> {
    int inside = ++slow_inside;
    slow_max_inside = std::max(slow_max_inside.load(), inside);
    if (slow_runs++ == 0) release.wait();
    --slow_inside;
    return clock.Now() + seconds(1);
  });
  pool.Add(start + seconds(1), [&]() -> std::optional<SysTime> {
    ++fast_runs;
    return clock.Now() + seconds(1);
  });
  RunningPool running(pool);
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return slow_runs.load() == 1 && fast_runs.load() == 1; }));
  for (int i = 2; i <= 5; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(seconds(1));
    ASSERT_TRUE(Eventually([&] { return fast_runs.load() == i; }));
  }
  EXPECT_EQ(slow_runs.load(), 1);  // still in its first run
  EXPECT_GE(pool.Threads(), 2);
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 0; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return slow_runs.load() == 2; }));
  EXPECT_EQ(slow_max_inside.load(), 1);
}

// Jobs due at the same time run in the order they were added when one thread serves them.
TEST(TimerPoolTest, SimultaneousJobsRunInOrderAdded) {
  ManualClock clock;
  TimerPool pool("test", clock, 1);
  std::vector<int> order;
  std::mutex mu;
  for (int i = 0; i < 5; ++i) {
    pool.Add(clock.Now() + seconds(1), [&, i]() -> std::optional<SysTime> {
      std::lock_guard lk(mu);
      order.push_back(i);
      return std::nullopt;
    });
  }
  RunningPool running(pool);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return order.size() == 5;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Short jobs that fall due together run one after the other on the thread that waited for
// them: beside it, only the one idle thread that watches the runs exists, and no thread is
// started round after round.
TEST(TimerPoolTest, ShortJobsDueTogetherStartNoThreads) {
  ManualClock clock;
  // A hand-off of a second: a loaded machine that holds a thread back for more than the
  // usual 20 ms must not make a short job look slow.
  TimerPool pool("test", clock, 8, std::chrono::minutes(2), std::chrono::seconds(1));
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  int most_threads = 0, runs = 0;
  for (int i = 0; i < 3; ++i) {
    pool.Add(clock.Now() + seconds(1), [&]() -> std::optional<SysTime> {
      std::lock_guard lk(mu);
      ran_on.insert(std::this_thread::get_id());
      most_threads = std::max(most_threads, pool.Threads());
      ++runs;
      return clock.Now() + seconds(1);
    });
  }
  RunningPool running(pool);
  for (int round = 1; round <= 20; ++round) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(seconds(1));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return runs == 3 * round;
    }));
  }
  std::lock_guard lk(mu);
  EXPECT_LE(most_threads, 2);
  EXPECT_EQ(ran_on.size(), 1u);
}

// Once overlapping runs are over, one thread waits for the next deadline and one stays idle
// to watch the next run: a helper beside them ends at once, not after its idle limit.
TEST(TimerPoolTest, AfterOverlappingRunsTwoThreadsStay) {
  ManualClock clock;
  TimerPool pool("test", clock, 8, std::chrono::hours(1));
  std::latch release_first(1), release_second(1);
  std::atomic<int> blocked{0};
  const SysTime start = clock.Now();
  pool.Add(start + seconds(1), [&]() -> std::optional<SysTime> {
    ++blocked;
    release_first.wait();
    return std::nullopt;
  });
  pool.Add(start + seconds(2), [&]() -> std::optional<SysTime> {
    ++blocked;
    release_second.wait();
    return std::nullopt;
  });
  pool.Add(start + seconds(3), [&]() -> std::optional<SysTime> { return clock.Now() + seconds(1); });
  RunningPool running(pool);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(seconds(1));
    ASSERT_TRUE(Eventually([&] { return blocked.load() == i; }));
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));  // a third thread waits for the quick job
  EXPECT_EQ(pool.Threads(), 3);
  // The later run ends first: its helper goes idle, then the thread of Run (which ran the
  // first job) does too, and one of the two idle threads is one too many.
  release_second.count_down();
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 1; }));
  release_first.count_down();
  EXPECT_TRUE(Eventually([&] { return pool.Running() == 0 && pool.Threads() == 2; }));
}

// A stop ends a pool asleep until a far deadline at once. The helpers started for jobs
// that ran at the same time end once they are idle: at most one stays, for its idle limit.
TEST(TimerPoolTest, StopEndsRunAtOnceAndIdleHelpersEnd) {
  RealClock clock;
  TimerPool pool("test", clock, 4, milliseconds(50));
  std::latch together(3);
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) {
    pool.Add(clock.Now(), [&]() -> std::optional<SysTime> {
      ++runs;
      together.count_down();
      together.wait();  // the three run at the same time: three threads
      return clock.Now() + std::chrono::hours(1);
    });
  }
  std::thread t([&] { pool.Run(); });
  ASSERT_TRUE(Eventually([&] { return runs.load() == 3; }));
  // One thread waits for the next deadline, at most one other stays idle.
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 0 && pool.Threads() <= 2; }));
  const auto begin = std::chrono::steady_clock::now();
  pool.Stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(500));
  EXPECT_EQ(pool.Threads(), 0);
}

}  // namespace
}  // namespace vigil
