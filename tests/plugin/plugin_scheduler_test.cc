// One plugin's scheduler, a job of a timer pool on a manual clock: the random start
// offset, the ticker grid, the one tick held during a long run, the stop that is noticed
// at the next wait and never cuts a run short, and the pool's bound on runs at once.
#include "plugin/plugin_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/scripted_random.h"
#include "support/wait.h"

namespace vigil {
namespace {

using std::chrono::seconds;
using test_support::Eventually;

// The runs a scheduler made, at their clock times; a run can be held until released.
class Runs {
 public:
  explicit Runs(ManualClock& clock) : clock_(clock) {}
  PluginRunFn Fn() {
    return [this](const MonitorItem&, std::stop_token) {
      std::unique_lock lk(mu_);
      times_.push_back(clock_.Now());
      cv_.notify_all();
      cv_.wait(lk, [&] { return !hold_; });
    };
  }
  void Hold(bool hold) {
    std::lock_guard lk(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return times_.size();
  }
  bool WaitCount(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return times_.size() >= n; });
  }
  // Seconds after `start` of each run.
  std::vector<int64_t> Offsets(SysTime start) {
    std::lock_guard lk(mu_);
    std::vector<int64_t> out;
    for (auto t : times_) out.push_back(std::chrono::duration_cast<seconds>(t - start).count());
    return out;
  }

 private:
  ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SysTime> times_;
  bool hold_ = false;
};

class PluginSchedulerTest : public ::testing::Test {
 protected:
  ~PluginSchedulerTest() override {
    pool_.Stop();
    runs_.Hold(false);
  }
  std::unique_ptr<PluginScheduler> Start(int64_t frequency, std::vector<int64_t> offsets) {
    random_ = std::make_unique<test_support::ScriptedRandom>(std::move(offsets));
    auto item = std::make_shared<MonitorItem>();
    item->set_scriptname("a.sh");
    item->set_frequency(frequency);
    auto s = std::make_unique<PluginScheduler>(item, SchedulerEnv{&clock_, random_.get(), runs_.Fn()}, pool_);
    start_ = clock_.Now();
    s->Schedule();
    return s;
  }
  // Moves the clock one second at a time to `at` seconds after the start, letting the
  // scheduler reach its next wait after each step.
  void AdvanceTo(int64_t at) {
    while (clock_.Now() < start_ + seconds(at)) {
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      clock_.Advance(seconds(1));
    }
  }

  ManualClock clock_;
  Runs runs_{clock_};
  std::unique_ptr<test_support::ScriptedRandom> random_;
  TimerPool pool_{"plugins", clock_, 2};
  std::jthread pool_thread_{[this] { pool_.Run(); }};
  SysTime start_;
};

TEST_F(PluginSchedulerTest, FirstRunAtOffsetPlusPeriodThenEveryPeriod) {
  auto s = Start(10, {3});
  AdvanceTo(33);
  ASSERT_TRUE(runs_.WaitCount(3));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(runs_.Offsets(start_), (std::vector<int64_t>{13, 23, 33}));
}

TEST_F(PluginSchedulerTest, TheOffsetIsBelowTheFrequency) {
  auto s = Start(10, {25});  // drawn modulo the frequency: 5
  AdvanceTo(15);
  ASSERT_TRUE(runs_.WaitCount(1));
  EXPECT_EQ(runs_.Offsets(start_), (std::vector<int64_t>{15}));
}

TEST_F(PluginSchedulerTest, ALongRunHoldsOneTickAndLosesTheOthers) {
  auto s = Start(10, {0});
  AdvanceTo(9);
  runs_.Hold(true);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(1));  // 10: the first run starts and lasts 25 s
  ASSERT_TRUE(runs_.WaitCount(1));
  clock_.Advance(seconds(25));  // ticks at 20 and 30 fell due: one is held
  runs_.Hold(false);
  ASSERT_TRUE(runs_.WaitCount(2));
  AdvanceTo(40);
  ASSERT_TRUE(runs_.WaitCount(3));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(runs_.Offsets(start_), (std::vector<int64_t>{10, 35, 40}));
}

TEST_F(PluginSchedulerTest, QuitIsNoticedAtTheNextWaitAndNeverCutsARun) {
  auto s = Start(10, {0});
  AdvanceTo(9);
  runs_.Hold(true);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(runs_.WaitCount(1));
  s->Quit();
  clock_.Advance(seconds(15));  // a tick is due when the run ends
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(s->Done());  // the run goes on
  runs_.Hold(false);
  EXPECT_TRUE(Eventually([&] { return s->Done(); }));
  EXPECT_EQ(runs_.Count(), 1u);
}

TEST_F(PluginSchedulerTest, QuitDuringTheOffsetMeansNoRun) {
  auto s = Start(10, {7});
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  s->Quit();
  EXPECT_TRUE(Eventually([&] { return s->Done(); }));
  clock_.Advance(seconds(100));
  EXPECT_EQ(runs_.Count(), 0u);
}

TEST_F(PluginSchedulerTest, TheAgentsStopEndsEveryWait) {
  auto s = Start(3600, {3000});
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  pool_.Stop();
  EXPECT_TRUE(Eventually([&] { return s->Done(); }));
}

// Two pool threads: of three plugins due at once, two run and the third waits its turn.
TEST_F(PluginSchedulerTest, ThePoolBoundsTheRunsAtOnceAndTheRestWaitTheirTurn) {
  std::atomic<int> running{0}, most{0}, started{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  random_ = std::make_unique<test_support::ScriptedRandom>(std::vector<int64_t>{0, 0, 0});
  PluginRunFn run = [&](const MonitorItem&, std::stop_token) {
    ++started;
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    --running;
  };
  std::vector<std::unique_ptr<PluginScheduler>> plugins;
  for (const char* name : {"a.sh", "b.sh", "c.sh"}) {
    auto item = std::make_shared<MonitorItem>();
    item->set_scriptname(name);
    item->set_frequency(10);
    plugins.push_back(std::make_unique<PluginScheduler>(item, SchedulerEnv{&clock_, random_.get(), run}, pool_));
    plugins.back()->Schedule();
  }
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(10));
  ASSERT_TRUE(Eventually([&] { return running.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(running.load(), 2);  // the third waits for a thread
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return started.load() == 3 && running.load() == 0; }));
  EXPECT_EQ(most.load(), 2);
  for (auto& p : plugins) p->Quit();
}

}  // namespace
}  // namespace vigil
