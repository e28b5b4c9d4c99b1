// The whole delivery path against real peers: ZooKeeper on loopback holding the transfer
// server's registration, the reference transfer server, and the agent's delivery half as
// the agent builds it (name service, pool, transfer client, batch queue, spool and its
// re-sender).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "agent/delivery.h"
#include "collect/scheduler.h"
#include "log/logger.h"
#include "support/delivery_with_pool.h"
#include "support/sample_config.h"
#include "support/scripted_random.h"
#include "support/spool_contents.h"
#include "support/stop_logger_at_exit.h"
#include "support/temp_dir.h"
#include "support/transfer_server.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::Eventually;
using test_support::ScriptedRandom;
using test_support::SpoolContents;
using test_support::TempDir;
using test_support::TransferServer;
using test_support::ZkServer;

constexpr const char* kDeliveryE2eToken = "8642097531";

bool IsUuid4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

class DeliveryE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zk_ = new ZkServer();
    zk_->Start();
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }

  void SetUp() override {
    TransferServer::Options o;
    o.token = kDeliveryE2eToken;
    o.zk = zk_->ConnectString();
    o.ns = "/e2e/transfer";
    server_ = std::make_unique<TransferServer>(o);  // registers itself in ZooKeeper
    Configure(5);
  }
  void Configure(int64_t size) {
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = "10.7.7.7";
    doc["zk"] = zk_->ConnectString();
    doc["heartbeat"]["ns"] = "/e2e/heartbeat";
    doc["transfer"]["addr"] = "";
    doc["transfer"]["ns"] = "/e2e/transfer";
    doc["transfer"]["gray"] = "";
    doc["transfer"]["timeout"] = 5;
    doc["package"]["size"] = size;
    doc["resend"]["enabled"] = true;
    doc["resend"]["splittime"] = 1;
    doc["resend"]["retentiontime"] = 86400;
    doc["resend"]["datadir"] = spool_.string();
    test_support::UseConfig(doc);
  }
  // The delivery half on `clock`, with the transfer servers already found.
  std::unique_ptr<test_support::DeliveryWithPool> StartDelivery(Clock& clock = SystemClock(),
                                                                size_t queue_capacity = 10000) {
    DeliveryOptions o;
    o.token = kDeliveryE2eToken;
    o.queue_capacity = queue_capacity;
    o.pace_resends = false;  // re-sends at the random pauses alone, as the tests time them
    o.names.refresh_period = std::chrono::hours(1);
    o.clock = &clock;
    o.random = &random_;
    o.counters = &counters_;
    o.spool_counters = &spoolCounters_;
    auto d = std::make_unique<test_support::DeliveryWithPool>(o);
    d->StartNames(*d->timers);
    return d;
  }

  static ZkServer* zk_;
  TempDir tmp_;
  fs::path spool_ = tmp_.path() / "spool";
  std::unique_ptr<TransferServer> server_;
  TransferCounters counters_;
  SpoolCounters spoolCounters_;
  ScriptedRandom random_;
};
ZkServer* DeliveryE2ETest::zk_ = nullptr;

TEST_F(DeliveryE2ETest, SamplesFromTheSchedulerArriveStampedWithTokenAndNewSessions) {
  ManualClock clock;
  auto d = StartDelivery(clock);
  d->StartSending(10000, 5, *d->timers);
  d->StartPoolExpiry(*d->timers);
  // The pool asleep until the packaging timer's next tick (the consumer's start pause is
  // 0 here).
  ASSERT_TRUE(clock.WaitForSleepers(1));

  CollectCounters collectCounters;
  Scheduler scheduler(d->queue(), collectCounters, *d->timers, random_);
  FuncsAndInterval group;
  group.Interval = 15;
  group.Fs.push_back({"collect.Test", [] {
                        MetricList l;
                        for (int i = 0; i < 12; ++i) l.push_back(NewMetricValue("sys.host.e2e", "gauge", {}, i));
                        return CollectResult(std::move(l));
                      }});
  const SysTime tick = clock.Now();
  scheduler.RunPass(group, tick);
  ASSERT_TRUE(server_->WaitForSamples(10));
  // The server may record the second batch before the consumer has taken the last two
  // samples from the queue: the tick must find them waiting, or it sends fewer.
  ASSERT_TRUE(Eventually([&] { return d->batches().ItemsLen() == 2; }));
  // The pool asleep again.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(5));  // the packaging timer sends the last two
  ASSERT_TRUE(server_->WaitForSamples(12));

  std::map<std::string, int> sessions;
  for (const auto& r : server_->Received()) {
    EXPECT_EQ(r.sample.endpoint(), "10.7.7.7");
    EXPECT_EQ(r.sample.frequency(), 15);
    EXPECT_EQ(r.sample.timestamp(), UnixSeconds(tick));
    EXPECT_EQ(r.ip, "10.7.7.7");
    EXPECT_TRUE(r.tokenOk);
    EXPECT_TRUE(IsUuid4(r.sessionId)) << r.sessionId;
    ++sessions[r.sessionId];
  }
  EXPECT_EQ(sessions.size(), 3u);
  // The server records a batch before it answers; the client counts it after the answer.
  EXPECT_TRUE(test_support::Eventually([this] { return counters_.TransferSuccessNum.load() == 12; }));
  EXPECT_TRUE(d->Stop(seconds(5)));  // every task ends although the manual clock stands still
}

// A small queue under steady collection: the producers wait for room, and every sample
// produced arrives.
TEST_F(DeliveryE2ETest, ASmallQueueUnderSteadyCollectionLosesNothing) {
  for (int64_t queueLen : {0, 5}) {
    SCOPED_TRACE(queueLen);
    const std::string metric = "sys.host.e2e.q" + std::to_string(queueLen);
    const size_t before = server_->Received().size();
    auto d = StartDelivery(SystemClock(), static_cast<size_t>(queueLen));
    d->StartPoolExpiry(*d->timers);
    d->StartSending(queueLen, 1, *d->timers);
    CollectCounters collectCounters;
    Scheduler scheduler(d->queue(), collectCounters, *d->timers, random_);
    FuncsAndInterval group;
    group.Interval = 10;
    std::atomic<int> produced{0};
    group.Fs.push_back({"collect.Test", [&produced, metric] {
                          MetricList l;
                          for (int i = 0; i < 37; ++i) {
                            l.push_back(NewMetricValue(metric, "gauge", {"n=" + std::to_string(produced++)}, i));
                          }
                          return CollectResult(std::move(l));
                        }});
    for (int pass = 0; pass < 20; ++pass) scheduler.RunPass(group, SystemClock().Now());
    ASSERT_EQ(produced.load(), 740);
    ASSERT_TRUE(server_->WaitForSamples(before + 740));
    std::set<std::string> tags;
    for (const auto& r : server_->Received()) {
      if (r.sample.metric() == metric) tags.insert(r.sample.tags());
    }
    EXPECT_EQ(tags.size(), 740u);
    EXPECT_TRUE(d->Stop(seconds(5)));
  }
}

TEST_F(DeliveryE2ETest, OutageSpoolsEveryBatchAndTheResenderDeliversThemNewestFirst) {
  Configure(10);
  server_->SetFailing(true);
  auto d = StartDelivery();
  ReceiveData& rd = d->batches();
  std::thread consumer([&] { rd.RunConsumer(10000); });

  // Three rounds of four batches, a little over a second apart, so they fill several files.
  int sent = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      auto m = NewMetricValue("sys.host.outage", "gauge", {"i=" + std::to_string(sent++)}, 1);
      m->set_endpoint("10.7.7.7");
      d->queue().Push(m);
    }
    ASSERT_TRUE(Eventually([&] { return rd.Sends() == 4 * (round + 1); }));
    std::this_thread::sleep_for(milliseconds(1100));
  }
  EXPECT_EQ(counters_.TransferRetryNum.load(), 2 * 10);  // ten sends tried three times, then quiet
  EXPECT_EQ(rd.Window().SleepTime.load(), 30);
  EXPECT_TRUE(server_->Received().empty());

  auto spooled = SpoolContents(spool_);
  std::set<std::string> all;
  for (const auto& [file, tags] : spooled) all.insert(tags.begin(), tags.end());
  ASSERT_EQ(all.size(), 120u);  // every sample is on disk
  ASSERT_GE(spooled.size(), 2u);

  server_->SetFailing(false);
  d->StartResending(spool_.string(), "");
  ASSERT_TRUE(Eventually([&] { return SpoolContents(spool_).empty(); }));

  // What arrived is exactly what was spooled, file by file from the newest.
  auto got = server_->Received();
  std::set<std::string> arrived;
  std::map<std::string, std::string> fileOf;
  for (const auto& [file, tags] : spooled)
    for (const auto& t : tags) fileOf[t] = file;
  std::vector<std::string> fileOrder;
  for (const auto& r : got) {
    arrived.insert(r.sample.tags());
    const std::string& f = fileOf[r.sample.tags()];
    if (fileOrder.empty() || fileOrder.back() != f) fileOrder.push_back(f);
  }
  EXPECT_EQ(arrived, all);
  EXPECT_EQ(got.size(), all.size());
  std::vector<std::string> newestFirst;
  for (auto it = spooled.rbegin(); it != spooled.rend(); ++it) newestFirst.push_back(it->first);
  EXPECT_EQ(fileOrder, newestFirst);

  rd.Stop();
  consumer.join();
  EXPECT_TRUE(d->Stop(seconds(5)));
}

TEST_F(DeliveryE2ETest, SamplesSpooledAtShutdownAreDeliveredAfterTheRestart) {
  Configure(1000);
  server_->SetFailing(true);
  {
    auto d = StartDelivery();
    std::thread consumer([&] { d->batches().RunConsumer(10000); });
    for (int i = 0; i < 250; ++i) {
      auto m = NewMetricValue("sys.host.restart", "gauge", {"i=" + std::to_string(i)}, 1);
      d->queue().Push(m);
    }
    EXPECT_EQ(d->Drain(seconds(5)), 250);
    consumer.join();
  }
  // The next process, with the servers back.
  server_->SetFailing(false);
  std::this_thread::sleep_for(milliseconds(2100));  // more than resend.splittime old
  auto next = StartDelivery();
  next->resender().ResendPass(spool_.string());
  ASSERT_TRUE(server_->WaitForSamples(250));
  std::set<std::string> tags;
  for (const auto& r : server_->Received()) tags.insert(r.sample.tags());
  EXPECT_EQ(tags.size(), 250u);
  EXPECT_TRUE(SpoolContents(spool_).empty());
}

}  // namespace
}  // namespace vigil
