// The heartbeat jobs on a timer pool with a manual clock, against the reference heartbeat
// server: the alive loop's period and counts, the version report's retries and its end,
// and the kernel-log rule fetch's cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "hbs_test_env.h"
#include "heartbeat/alive_loop.h"
#include "heartbeat/heartbeat_features.h"
#include "heartbeat/rule_fetch.h"
#include "heartbeat/version_report.h"
#include "support/log_capture.h"
#include "support/running_pool.h"
#include "support/stop_logger_at_exit.h"
#include "support/wait.h"

namespace vigil {
namespace {

using std::chrono::seconds;
using test_support::KlogRule;
using test_support::LogCapture;

class HeartbeatLoopTest : public test_support::HbsTestEnv {
 protected:
  void TearDown() override { timers_.reset(); }
  // Runs `steps` (which the job keeps) as the only job of a pool on the test's clock.
  template <class Steps>
  void Run(std::shared_ptr<Steps> steps) {
    timers_ = std::make_unique<test_support::RunningPool>(clock_);
    (*timers_)->Add(steps->First(), [steps] { return steps->Step(); });
  }
  // Moves the clock once the job waits, and waits until it waits again (or has ended).
  void Step(std::chrono::seconds d) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(d);
    ASSERT_TRUE(test_support::Eventually([&] { return clock_.Sleepers() == 1 || timers_->Empty(); }));
  }
  std::vector<int64_t> Counts() const {
    std::vector<int64_t> out;
    for (const auto& r : server_->Received("HeartbeatAlive")) out.push_back(r.count);
    return out;
  }

  std::unique_ptr<test_support::RunningPool> timers_;
};

struct PeriodCase {
  int64_t alive_interval;
  int64_t period;
};

class AliveLoopTest : public HeartbeatLoopTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(AliveLoopTest, BeatsEveryPeriodAndAFailedBeatStillAdvancesTheCount) {
  StartAll({}, 5, GetParam().alive_interval);
  const seconds period(GetParam().period);
  LogCapture log;
  Run(std::make_shared<AliveBeats>(*client_, clock_,
                                   AliveBeats::AlivePeriod(client_->config().Current()->heartbeat.alive_interval)));
  Step(period - seconds(1));
  EXPECT_TRUE(Counts().empty());  // the first beat leaves one period after the start
  Step(seconds(1));
  EXPECT_EQ(Counts(), (std::vector<int64_t>{1}));
  server_->SetFailing(true);
  Step(period);
  server_->SetFailing(false);
  Step(period);
  EXPECT_EQ(Counts(), (std::vector<int64_t>{1, 2, 3}));
  auto got = server_->Received("HeartbeatAlive");
  EXPECT_FALSE(got[0].failed);
  EXPECT_TRUE(got[1].failed);
  EXPECT_EQ(got[2].timeStamp, UnixSeconds(clock_));
  const std::string ns = std::to_string(GetParam().period) + "000000000";
  EXPECT_TRUE(log.WaitFor("[cron][UpdateHeartbeatAlive] Count 3 alive signal got response, timestamp: "));
  EXPECT_TRUE(log.WaitFor(", duration:" + ns));
  EXPECT_TRUE(
      log.WaitFor("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 2: rpc error: code = "
                  "Unavailable desc = heartbeat server told to fail"));
  // The period was read once: a new configuration does not change it.
  Configure(5, 1);
  Step(period);
  EXPECT_EQ(Counts().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Periods, AliveLoopTest,
                         ::testing::Values(PeriodCase{0, 60}, PeriodCase{-5, 60}, PeriodCase{7, 7}),
                         [](const ::testing::TestParamInfo<PeriodCase>& info) {
                           return "Interval" + std::to_string(info.index);
                         });

TEST_F(HeartbeatLoopTest, TheAliveCountStartsAgainAtOneAfter518400) {
  StartAll();
  LogCapture log;
  Run(std::make_shared<AliveBeats>(*client_, clock_, seconds(60), kAliveCountLimit - 2));
  for (int i = 0; i < 4; ++i) Step(seconds(60));
  EXPECT_EQ(Counts(), (std::vector<int64_t>{518399, 518400, 1, 2}));
  EXPECT_TRUE(log.WaitFor("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!"));
  EXPECT_EQ(log.Count("reset aliveCount"), 1u);
}

TEST_F(HeartbeatLoopTest, TheVersionIsRetriedEverySecondAndReportedThreeTimesTenMinutesApart) {
  StartAll();
  server_->SetFailing(true);
  LogCapture log;
  auto report = std::make_shared<VersionReport>(*client_, clock_);
  Run(report);
  auto reports = [&] { return server_->Received("ReportVersion").size(); };
  Step(seconds(1));
  Step(seconds(1));
  EXPECT_EQ(reports(), 2u);  // one try per second while the server refuses
  server_->SetFailing(false);
  Step(seconds(1));
  EXPECT_EQ(reports(), 3u);  // acknowledged: ten minutes without a report
  Step(seconds(599));
  EXPECT_EQ(reports(), 3u);
  Step(seconds(1));
  EXPECT_EQ(reports(), 4u);  // the pending tick: the next report at once
  Step(seconds(600));
  EXPECT_EQ(reports(), 5u);
  EXPECT_FALSE(timers_->Empty());
  Step(seconds(600));
  ASSERT_TRUE(test_support::Eventually([&] { return timers_->Empty(); }));
  EXPECT_TRUE(report->Done());
  EXPECT_TRUE(log.WaitFor("[cron][ReportVersion] Report version success"));
  clock_.Advance(seconds(3600));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto got = server_->Received("ReportVersion");
  ASSERT_EQ(got.size(), 5u);  // never again
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].failed, i < 2) << i;
    EXPECT_EQ(got[i].version, "2.4.8");
    EXPECT_EQ(got[i].ip, kIp);
  }
}

TEST_F(HeartbeatLoopTest, RulesAreFetchedAtOnceThenEveryFiveMinutesAndAnEmptyAnswerKeepsThem) {
  StartAll({{"KlogConfs", {KlogRule(1, "EXT4-fs error", "ext4")}}});
  KlogConfCache cache;
  cache.SetInited(true);  // the fetch starts by clearing it
  LogCapture log;
  Run(std::make_shared<KlogRuleFetch>(*client_, cache, clock_));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_EQ(server_->Received("KernelLogConf").size(), 1u);  // the first one at once
  EXPECT_TRUE(cache.Inited());
  auto first = cache.Load();
  ASSERT_EQ(first->items().size(), 1u);
  EXPECT_EQ(first->items()[0].ShortName, "ext4");
  EXPECT_TRUE(log.WaitFor("[cron][UpdataKlogConf] 1 klog config updated, count:1"));

  server_->SetAnswers(nlohmann::json::object());
  Step(seconds(299));
  EXPECT_EQ(server_->Received("KernelLogConf").size(), 1u);
  Step(seconds(1));
  EXPECT_EQ(server_->Received("KernelLogConf").size(), 2u);
  EXPECT_EQ(cache.Load(), first);  // an answer without rules keeps them
  EXPECT_TRUE(log.WaitFor("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: "));

  server_->SetFailing(true);
  Step(seconds(300));
  EXPECT_EQ(cache.Load(), first);
  EXPECT_TRUE(
      log.WaitFor("[cron][UpdataKlogConf] klog config update failed in count 3: rpc error: code = Unavailable"));

  server_->SetFailing(false);
  server_->SetAnswers({{"KlogConfs", {KlogRule(2, "Out of memory", "oom"), KlogRule(3, "I/O error", "io")}}});
  Step(seconds(300));
  ASSERT_EQ(cache.Load()->items().size(), 2u);
  EXPECT_EQ(cache.Load()->items()[1].ShortName, "io");
  EXPECT_EQ(server_->Received("KernelLogConf").size(), 4u);
  timers_.reset();  // before the cache goes
}

// The agent runs the three as jobs of one timer pool: each keeps its own times, and
// while none of them is running the pool waits on one thread (and keeps at most one idle
// helper, which ends after the pool's idle limit).
TEST_F(HeartbeatLoopTest, TheRuleFetchVersionReportAndAliveLoopShareOneTimerPool) {
  StartAll({{"KlogConfs", {KlogRule(1, "EXT4-fs error", "ext4")}}}, 5, 30);
  HeartbeatOptions options;
  options.clock = &clock_;
  HeartbeatFeatures features(delivery_->hbs_pool(), options);
  test_support::RunningPool timers(clock_, std::chrono::milliseconds(50));
  features.StartRuleFetch(*timers);
  features.StartReports(*timers);
  auto calls = [&](const char* name) { return server_->Received(name).size(); };
  // Waits until the calls of the jobs due so far have been made and the pool waits again.
  auto settled = [&](size_t rules, size_t versions, size_t beats) {
    return test_support::Eventually([&] {
      return timers->Running() == 0 && clock_.Sleepers() == 1 && calls("KernelLogConf") == rules &&
             calls("ReportVersion") == versions && calls("HeartbeatAlive") == beats;
    });
  };
  ASSERT_TRUE(settled(1, 0, 0));  // the rules at once
  EXPECT_TRUE(features.klog_rules().Inited());
  clock_.Advance(seconds(1));
  ASSERT_TRUE(settled(1, 1, 0));  // the version a second later, acknowledged
  clock_.Advance(seconds(29));
  ASSERT_TRUE(settled(1, 1, 1));  // the first beat after one period
  for (size_t beat = 2; beat <= 10; ++beat) {
    clock_.Advance(seconds(30));
    // At 300 s the second rule fetch falls due with the tenth beat; the version waits
    // ten minutes after its acknowledgement.
    ASSERT_TRUE(settled(beat == 10 ? 2 : 1, 1, beat)) << beat;
  }
  EXPECT_TRUE(test_support::Eventually([&] { return timers->Threads() <= 2; }));
}

}  // namespace
}  // namespace vigil
