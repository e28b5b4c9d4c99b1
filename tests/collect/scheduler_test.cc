/*
 * Tests the scheduler that runs groups of collectors on a timer pool and puts their samples in a
 * queue, with a manual clock and a fixed random offset. RunPass is called directly to see what one
 * pass stamps, counts, logs and prints; AddGroup, Collect and InitDataHistory serve to see when
 * runs happen. Tests of timing wait until the pool sleeps on the clock, advance it, and then check
 * what ran. The configuration is global, so a test publishes its own with UseConfig before the
 * code that reads it runs.
 */
#include "collect/scheduler.h"
#include "config/runtime_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "config/global_config.h"
#include "log/logger.h"
#include "support/running_pool.h"
#include "support/sample_config.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/task_group.h"

namespace vigil {
namespace {

using std::chrono::seconds;
using test_support::SampleConfigJson;
using test_support::UseConfig;

// Makes each draw predictable: with v = 3, Int(10) is 3 and Int(2) is 1. An n of 0 or less gives
// 0, which also keeps the remainder from dividing by zero.
class FixedRandom : public Random {
 public:
  explicit FixedRandom(int64_t v) : v_(v) {}
  int64_t Int(int64_t n) override { return n <= 0 ? 0 : v_ % n; }

 private:
  int64_t v_;
};

Collector Returning(std::string name, std::function<CollectResult()> fn) { return {std::move(name), std::move(fn)}; }

// The samples share one name, so tests tell them apart by value.
CollectResult Samples(std::initializer_list<double> values) {
  MetricList l;
  for (double v : values) l.push_back(NewMetricValue("sys.host.test", "gauge", {}, v));
  return l;
}

// TryPop gives nothing once the queue is empty, which ends the loop, so a test that expects no
// samples gets an empty list and does not block.
std::vector<MetricPtr> Drain(SampleQueue& q) {
  std::vector<MetricPtr> out;
  while (auto m = q.TryPop()) out.push_back(std::move(*m));
  return out;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = SampleConfigJson();
    // A known address, so that tests can compare the endpoint of the samples with it.
    doc["ip"] = "10.0.0.1";
    UseConfig(doc);
  }
  // The pool ends before the schedulers whose jobs it holds.
  void TearDown() override { timers_.Stop(); }
  // Runs Collect on another thread until it returns, moving the manual clock past its
  // one-second wait.
  void CollectPastItsFirstSecond(const std::vector<FuncsAndInterval>& mappers, TaskGroup& tasks) {
    std::thread t([&] { sched_.Collect(mappers, tasks); });
    // Advancing before Collect sleeps would be lost: its deadline would be taken from the later
    // time and the join would not return.
    EXPECT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(1));
    t.join();
  }

  SampleQueue queue_{1000};
  CollectCounters counters_;
  ManualClock clock_;
  // Gives the start offset of 3 s that the timing tests count on.
  FixedRandom random_{3};
  test_support::RunningPool timers_{clock_};
  Scheduler sched_{queue_, counters_, *timers_, random_};
};

TEST_F(SchedulerTest, PassStampsAndCountsSamples) {
  FuncsAndInterval g;
  g.Interval = 15;
  // The nil and the empty result come first to show that neither ends the pass. The samples after
  // them arrive in collector order, as 1, 2, 3.
  g.Fs = {Returning("collect.Nil", [] { return CollectResult(); }),
          Returning("collect.Empty", [] { return CollectResult(MetricList{}); }),
          Returning("collect.Two",
                    [] {
                      return Samples({1, 2});
                    }),
          Returning("collect.One", [] { return Samples({3}); })};
  SysTime t = clock_.Now();
  sched_.RunPass(g, t);
  auto got = Drain(queue_);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]->value(), static_cast<double>(i + 1));
    EXPECT_EQ(got[i]->endpoint(), "10.0.0.1");
    EXPECT_EQ(got[i]->timestamp(), UnixSeconds(t));
    EXPECT_EQ(got[i]->frequency(), 15);
  }
  // Counts samples and not collectors: four collectors ran and gave three values.
  EXPECT_EQ(counters_.BuiltInProcesNum.load(), 3);
  EXPECT_EQ(counters_.LastUploadTime.load(), UnixSeconds(clock_));
}

TEST_F(SchedulerTest, EmptyPassStillMeasuresLatencyButNotUploadTime) {
  FuncsAndInterval g;
  g.Interval = 10;
  g.Fs = {Returning("collect.Slow", [this] {
    // The collector moves the clock itself, so the pass lasts exactly 250 ms on a machine of any
    // speed.
    clock_.Advance(std::chrono::milliseconds(250));
    return CollectResult(MetricList{});
  })};
  // Starts below 250, so the check that follows sees the maximum being raised.
  counters_.BuiltInMaxLatency = 100;
  sched_.RunPass(g, clock_.Now());
  EXPECT_EQ(counters_.BuiltInProcesNum.load(), 0);
  EXPECT_EQ(counters_.BuiltInCurrentLatency.load(), 250);
  EXPECT_EQ(counters_.BuiltInMaxLatency.load(), 250);
  // Still at its starting value, as the pass had nothing to queue.
  EXPECT_EQ(counters_.LastUploadTime.load(), 0);
  EXPECT_TRUE(Drain(queue_).empty());
}

// The console line of each pass's samples follows log.print_samples (absent: printed).
TEST_F(SchedulerTest, SamplesArePrintedOnTheConsoleUnlessSwitchedOff) {
  FuncsAndInterval g;
  g.Interval = 10;
  g.Fs = {Returning("collect.One", [] { return Samples({7}); })};
  // Std() is shared by the whole program, so its level is kept here and put back after the cases.
  const int level = Std().Level();
  Std().SetOutputLevel(kInfo);
  struct Case {
    const char* name;
    std::optional<bool> print_samples;  // nullopt: absent
    bool printed;
  } cases[] = {{"absent", std::nullopt, true}, {"true", true, true}, {"false", false, false}};
  for (const auto& c : cases) {
    auto doc = SampleConfigJson();
    // The sample file has this key, so it must go first for the "absent" case to be what it says.
    doc["log"].erase("print_samples");
    if (c.print_samples) doc["log"]["print_samples"] = *c.print_samples;
    UseConfig(doc);
    ::testing::internal::CaptureStderr();
    sched_.RunPass(g, clock_.Now());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("采集指标打印 [") != std::string::npos, c.printed) << c.name << ": " << err;
    EXPECT_EQ(Drain(queue_).size(), 1u) << c.name;  // the samples go out either way
  }
  Std().SetOutputLevel(level);
}

TEST_F(SchedulerTest, EndpointIsTheAddressCurrentAtPushTime) {
  FuncsAndInterval g;
  g.Fs = {Returning("collect.Reloading", [] {
    auto l = Samples({1});
    auto doc = SampleConfigJson();
    doc["ip"] = "10.9.9.9";
    UseConfig(doc);  // a reload between collection and push
    return l;
  })};
  sched_.RunPass(g, clock_.Now());
  auto got = Drain(queue_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->endpoint(), "10.9.9.9");
}

TEST_F(SchedulerTest, NilAndEmptyResultsAreLogged) {
  test_support::TempDir dir;
  std::string err;
  // At DEBUG both the ERROR line and the INFO line expected below are let through.
  ASSERT_TRUE(TryInitLogger(dir.str(), "agent", ".log", 1, "DEBUG", err)) << err;
  FuncsAndInterval g;
  g.Fs = {Returning("collect.Nil", [] { return CollectResult(); }),
          Returning("collect.Empty", [] { return CollectResult(MetricList{}); })};
  sched_.RunPass(g, clock_.Now());
  // The test relies on this to have the lines in the files before they are read.
  Glogger()->Rotating()->Stop();
  std::string all;
  // Joins whatever files the logger made in the fresh directory, so the test does not depend on
  // how they are named.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) all += test_support::ReadFile(e.path());
  EXPECT_NE(all.find("[ERROR][cron][collect] items is nil, func name: collect.Nil\n"), std::string::npos) << all;
  EXPECT_NE(all.find("[INFO][cron][collect] items length is 0, func name: collect.Empty\n"), std::string::npos) << all;
}

TEST_F(SchedulerTest, GroupStartsAfterItsRandomOffsetAndTicksOnItsPeriod) {
  std::atomic<int> passes{0};
  std::vector<int64_t> times;
  std::mutex mu;
  FuncsAndInterval g;
  g.Interval = 10;
  g.Fs = {Returning("collect.Count", [&] {
    // The collector runs on a thread of the pool while the test reads the times on its own.
    std::lock_guard lk(mu);
    times.push_back(UnixSeconds(clock_));
    ++passes;
    return Samples({1});
  })};
  const int64_t start = UnixSeconds(clock_);
  sched_.AddGroup(g);
  // Offset 3 s, then one pass every 10 s.
  for (int i = 0; i < 40; ++i) {
    // Each step waits until the pool sleeps again. Otherwise several seconds could pass before a
    // due run starts, and it would record too late a time.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(1));
  }
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Stopping does not take the waiting job out of the pool. It leaves when its next run falls due,
  // so the clock has to move on after this.
  sched_.Stop();
  clock_.Advance(seconds(100));
  ASSERT_TRUE(test_support::Eventually([&] { return timers_.Empty(); }));  // ended at its next run
  std::lock_guard lk(mu);
  ASSERT_GE(times.size(), 3u);
  // The first pass comes after the offset and one full period, 3 + 10 = 13, not at the offset
  // itself. The 40 steps cover 13, 23 and 33 and end before 43.
  EXPECT_EQ(times[0] - start, 13);
  EXPECT_EQ(times[1] - start, 23);
  EXPECT_EQ(times[2] - start, 33);
}

TEST_F(SchedulerTest, OverrunningPassesDoNotPileUp) {
  std::vector<int64_t> times;
  FuncsAndInterval g;
  g.Interval = 10;
  int n = 0;
  g.Fs = {Returning("collect.Slow", [&] {
    times.push_back(UnixSeconds(clock_));
    // The first pass starts at 10 s and this takes the clock to 45 s, so the ticks of 20, 30 and
    // 40 s fall due while it runs. They are served by one pass, not three.
    if (n++ == 0) clock_.Advance(seconds(35));  // three ticks fall due meanwhile
    // n was raised by the line above, so this holds from the third pass on. The fixture's sched_
    // has no group here: its stop flag merely ends the loop below, while s is the scheduler being
    // tested.
    if (n >= 3) sched_.Stop();
    return Samples({1});
  })};
  // No offset, so the ticks lie at 10, 20, 30 s and so on after the start.
  FixedRandom zero(0);
  Scheduler s(queue_, counters_, *timers_, zero);
  s.AddGroup(g);
  const int64_t start = UnixSeconds(clock_);
  while (!sched_.Stopped()) {
    // The short timeout lets the loop look at the stop flag again when nobody sleeps on the clock,
    // as during a pass.
    if (clock_.WaitForSleepers(1, std::chrono::milliseconds(50))) clock_.Advance(seconds(1));
  }
  s.Stop();
  clock_.Advance(seconds(100));
  ASSERT_TRUE(test_support::Eventually([&] { return timers_.Empty(); }));
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[0] - start, 10);
  EXPECT_EQ(times[1] - start, 45);  // the one held-back tick, served at once
  EXPECT_EQ(times[2] - start, 50);  // back on the 10-second grid
}

TEST_F(SchedulerTest, DisabledTransferSchedulesNoGroup) {
  auto doc = SampleConfigJson();
  doc["transfer"]["enabled"] = false;
  UseConfig(doc);
  std::atomic<int> calls{0};
  std::vector<FuncsAndInterval> mappers(1);
  // With a period of 1 s, a group scheduled by mistake would fall due well within the ten seconds
  // below.
  mappers[0].Interval = 1;
  mappers[0].Fs = {Returning("collect.X", [&] {
    ++calls;
    return Samples({1});
  })};
  TaskGroup tasks;
  CollectPastItsFirstSecond(mappers, tasks);
  clock_.Advance(seconds(10));
  // Real time, so that a pass started by mistake on the pool's thread has a chance to raise the
  // count before it is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(timers_->Scheduled(), 0);
}

TEST_F(SchedulerTest, OnlyGroupsWithCollectorsAreScheduled) {
  // The value is both the switch for giving group 1 a collector and the number of scheduled jobs
  // expected.
  for (size_t with_collectors : {0, 1}) {
    SCOPED_TRACE(with_collectors);
    std::vector<FuncsAndInterval> mappers(15);
    if (with_collectors) {
      mappers[1].Interval = 5;
      mappers[1].Fs = {Returning("collect.X", [] { return Samples({1}); })};
    }
    TaskGroup tasks;
    CollectPastItsFirstSecond(mappers, tasks);
    EXPECT_EQ(static_cast<size_t>(timers_->Scheduled()), with_collectors);
    // Groups are jobs of the timer pool, so they leave no entry among the tasks.
    EXPECT_TRUE(tasks.Running().empty());
  }
}

// The stop waits for the pass in progress, whose samples are then in the queue.
TEST_F(SchedulerTest, TheStopWaitsForThePassInProgress) {
  // "entered" tells the test that the pass is inside its collector, and "release" lets that
  // collector return.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> passes{0};
  std::vector<FuncsAndInterval> mappers(2);
  mappers[1].Interval = 10;
  mappers[1].Fs = {Returning("collect.Held", [&] {
    // Only the first pass is held. A promise can be set just once, so a second pass through here
    // would throw.
    if (passes++ == 0) {
      entered.set_value();
      released.wait();
    }
    return Samples({1, 2});
  })};
  TaskGroup tasks;
  CollectPastItsFirstSecond(mappers, tasks);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(13));  // the offset (3 s) and one period
  ASSERT_EQ(entered.get_future().wait_for(seconds(30)), std::future_status::ready);
  sched_.Stop();
  // The collector is still held, so the wait runs out and gives false, and no sample has been
  // queued yet.
  EXPECT_FALSE(sched_.WaitForRunsFor(std::chrono::milliseconds(50)));
  EXPECT_TRUE(Drain(queue_).empty());
  release.set_value();
  EXPECT_TRUE(sched_.WaitForRunsFor(seconds(30)));
  EXPECT_EQ(Drain(queue_).size(), 2u);
  // Stopped: the group is not run again.
  clock_.Advance(seconds(100));
  EXPECT_TRUE(sched_.WaitForRunsFor(seconds(30)));
  // The 100 s cover many periods of 10 s, so a group that ignored the stop would have raised this.
  EXPECT_EQ(passes.load(), 1);
}

TEST_F(SchedulerTest, UnknownOrDuplicateCollectorNamesFailAtStartUp) {
  // The second name lacks one letter. It has to fail at start-up, since a collector that no group
  // lists would otherwise silently never run.
  CollectorTable table{{"CpuMetrics", [] { return Samples({1}); }}, {"CpuMetric", [] { return Samples({1}); }}};
  auto m = BuildMappers(table, *Config());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.status().message(), "unknown collector CpuMetric: no collection group runs it");

  CollectorTable all;
  ASSERT_TRUE(AddCollectors(all, {{"MemMetrics", [] { return Samples({1}); }}}).ok());
  absl::Status twice = AddCollectors(all, {{"MemMetrics", [] { return Samples({2}); }}});
  EXPECT_EQ(twice.message(), "collector MemMetrics is registered twice");
}

TEST_F(SchedulerTest, MappersHoldFifteenGroupsWithFallbackPeriods) {
  auto doc = SampleConfigJson();
  doc["interval"]["cpu"] = 0;
  doc["interval"]["diskio"] = 7;
  doc["transfer"]["interval"] = -5;
  UseConfig(doc);
  CollectorTable table{{"CpuMetrics", [] { return Samples({1}); }},
                       {"Top", [] { return Samples({1}); }},
                       {"SocketStatSummaryMetrics", [] { return Samples({1}); }}};
  auto built = BuildMappers(table, *Config());
  ASSERT_TRUE(built.ok()) << built.status();
  auto& m = *built;
  ASSERT_EQ(m.size(), 15u);
  // Groups are known by their position: disk I/O is 1 and CPU is 5. A positive period such as 7 is
  // kept, while the 0 set for CPU becomes 60.
  EXPECT_EQ(m[1].Interval, 7);
  EXPECT_EQ(m[5].Interval, 60);
  ASSERT_EQ(m[5].Fs.size(), 1u);
  EXPECT_EQ(m[5].Fs[0].name, "collect.CpuMetrics");
  ASSERT_EQ(m[2].Fs.size(), 2u);
  EXPECT_EQ(m[2].Fs[0].name, "collect.Top");
  EXPECT_EQ(m[0].Interval, 60);
  // A group without collectors keeps its place in the list, so the positions of the others do not
  // shift.
  EXPECT_TRUE(m[0].Fs.empty());
}

TEST_F(SchedulerTest, HistorySamplersWriteBackFallbackPeriods) {
  auto doc = SampleConfigJson();
  doc["interval"]["net"] = 0;
  doc["interval"]["agent"] = -1;
  doc["transfer"]["interval"] = 0;
  // Holds on to the record as first published, to show below that the write-back publishes a new
  // one and leaves this one as it was.
  auto cfg = UseConfig(doc);
  std::atomic<int> cpu{0}, disk{0}, net{0};
  HistorySamplers hooks;
  hooks.UpdateCpuStat = [&] { ++cpu; };
  hooks.UpdateDiskStats = [&] { ++disk; };
  hooks.UpdateIfStats = [&] { ++net; };
  TaskGroup tasks;
  sched_.InitDataHistory(hooks, tasks);
  // The periods are written back whether or not their sampler has a hook.
  EXPECT_EQ(Config()->interval.net, 60);
  EXPECT_EQ(Config()->interval.agent, 10);
  EXPECT_EQ(Config()->transfer.interval, 60);
  EXPECT_EQ(cfg->interval.net, 0) << "a published record is never written";
  // Only the samplers with a hook run: the net sampler and the one-second CPU and disk loop.
  ASSERT_TRUE(test_support::Eventually([&] { return cpu.load() == 1 && net.load() == 1; }));
  // They are jobs of the pool, as the collection groups are.
  EXPECT_TRUE(tasks.Running().empty());
  // A job may be waiting or running at this moment, so only the sum is fixed: one job for net, and
  // one for CPU and disk together.
  EXPECT_EQ(timers_->Scheduled() + timers_->Running(), 2);
  // The first run is already counted, so i starts at 2. Waiting for each run before the next step
  // keeps two ticks from falling into one run.
  for (int i = 2; i <= 6; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(1));
    ASSERT_TRUE(test_support::Eventually([&] { return cpu.load() == i; }));
  }
  // Ends the jobs first, so that the counts can no longer change while they are compared.
  timers_.Stop();
  EXPECT_GE(cpu.load(), 5);
  EXPECT_EQ(cpu.load(), disk.load());
  // Its period is now 60 s and only 5 s have passed since its first run.
  EXPECT_EQ(net.load(), 1);
}

// A transfer period of 1 s gives the common-process sampler a pause of 500 ms, not 0:
// every wait after a run has its deadline ahead, and the run comes when it is reached.
TEST_F(SchedulerTest, OneSecondTransferPeriodPausesHalfASecond) {
  auto doc = SampleConfigJson();
  doc["transfer"]["interval"] = 1;
  UseConfig(doc);
  std::atomic<int> runs{0};
  HistorySamplers hooks;
  hooks.UpdateCommonProcessStat = [&] { ++runs; };
  TaskGroup tasks;
  sched_.InitDataHistory(hooks, tasks);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(test_support::Eventually([&] { return runs.load() == i; }));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    // One millisecond short of the pause, so the count must stand still; the last millisecond
    // below brings run i + 1.
    clock_.Advance(std::chrono::milliseconds(499));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(runs.load(), i);
    clock_.Advance(std::chrono::milliseconds(1));
  }
}

TEST(CommonProcessPeriodTest, HalfTheTransferPeriodInMillisecondsWithAFloor) {
  struct Row {
    int64_t interval;
    Duration pause;
  };
  // The half is taken in milliseconds, so 3 s gives 1500 ms and not 1 s. Periods of 0 and -4 have
  // no usable half and get the floor.
  for (const Row& r : std::vector<Row>{{1, std::chrono::milliseconds(500)},
                                       {3, std::chrono::milliseconds(1500)},
                                       {60, seconds(30)},
                                       {0, TimerPool::kMinPeriod},
                                       {-4, TimerPool::kMinPeriod}}) {
    EXPECT_EQ(Scheduler::CommonProcessPeriod(r.interval), r.pause) << r.interval;
  }
}

}  // namespace
}  // namespace vigil
