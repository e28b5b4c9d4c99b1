#include "delivery/batch_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "log/logger.h"
#include "rpc/name_container_source.h"
#include "support/log_capture.h"
#include "support/running_pool.h"
#include "support/sample_config.h"
#include "support/scripted_random.h"
#include "support/spool_contents.h"
#include "support/stop_logger_at_exit.h"
#include "support/temp_dir.h"
#include "support/transfer_server.h"
#include "support/wait.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::Eventually;
using test_support::LogCapture;
using test_support::ScriptedRandom;
using test_support::TempDir;
using test_support::TransferServer;

constexpr const char* kBatchQueueToken = "1029384756";

MetricPtr Sample(int i) {
  auto m = NewMetricValue("sys.host.queue", "gauge", {"i=" + std::to_string(i)}, i);
  m->set_endpoint("10.3.3.3");
  m->set_timestamp(1700000000);
  m->set_frequency(10);
  return m;
}

// How many samples the spool files of a directory hold.
size_t Spooled(const fs::path& dir) {
  size_t n = 0;
  for (const auto& [name, tags] : test_support::SpoolContents(dir)) n += tags.size();
  return n;
}

// The names of the spool files of a directory, in order.
std::vector<std::string> SpoolNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& [name, tags] : test_support::SpoolContents(dir)) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

class BatchQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(1000, true, ""); }
  void TearDown() override {
    if (rd_) {
      rd_->Stop();
      clock_.Advance(seconds(1));
      for (auto& t : tasks_) t.join();
      rd_.reset();
    }
  }
  void Configure(int64_t size, bool resend, const std::string& gray) {
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = "10.3.3.3";
    doc["transfer"]["addr"] = server_.addr();
    doc["transfer"]["gray"] = gray;
    doc["transfer"]["timeout"] = 5;
    doc["package"]["size"] = size;
    doc["resend"]["enabled"] = resend;
    doc["resend"]["splittime"] = 3600;
    doc["resend"]["datadir"] = main_.string();
    doc["resend"]["datadirgray"] = gray_.string();
    test_support::UseConfig(doc);
  }
  void Start(Clock& clock, Random& random, int64_t queueLen = 1000, std::function<void(bool)> outage = nullptr) {
    rd_ = std::make_unique<ReceiveData>(queue_, client_, writer_, counters_, clock, random);
    if (outage) rd_->OnOutage(std::move(outage));
    tasks_.emplace_back([this, queueLen] { rd_->RunConsumer(queueLen); });
  }
  // Pushes one sample and waits for the send it causes (package.size 1).
  void SendOne(int i) {
    int64_t before = rd_->Sends();
    queue_.Push(Sample(i));
    ASSERT_TRUE(Eventually([&] { return rd_->Sends() > before; }));
  }
  void RegisterGray(const TransferServer& gray) {
    NameNodeContent n;
    n.set_ip("127.0.0.1");
    n.set_port(static_cast<uint32_t>(gray.port()));
    names_.SetNameBatch("transfergray", {"/vigil/gray/" + gray.addr()}, {n});
  }

  TempDir tmp_;
  fs::path main_ = tmp_.path() / "main";
  fs::path gray_ = tmp_.path() / "gray";
  TransferServer server_{[] {
    TransferServer::Options o;
    o.token = kBatchQueueToken;
    return o;
  }()};
  ManualClock clock_;
  ScriptedRandom zero_;
  NameContainer names_;
  NameContainerSource source_{names_};
  GrpcCache pool_{source_};
  TransferCounters counters_;
  TransferClient client_{pool_, source_, kBatchQueueToken, counters_};
  FileStates states_{clock_};
  SpoolWriter writer_{states_, clock_};
  SampleQueue queue_{1000};
  std::unique_ptr<ReceiveData> rd_;
  std::vector<std::thread> tasks_;
};

// The packaging timer is a job of a timer pool, as in the agent.
class PackageTimerTest : public BatchQueueTest {
 protected:
  void StartTimer(int64_t frequency) { rd_->PackageDataTimer(frequency, *timers_); }
  void TearDown() override {
    // The pool ends before the queue it holds a job of.
    timers_.Stop();
    BatchQueueTest::TearDown();
  }

  test_support::RunningPool timers_{clock_};
};

TEST_F(PackageTimerTest, BatchesGoAtPackageSizeAndTheTimerSendsTheRest) {
  Configure(3, true, "");
  Start(clock_, zero_);
  StartTimer(5);
  for (int i = 0; i < 7; ++i) queue_.Push(Sample(i));
  ASSERT_TRUE(server_.WaitForSamples(6));
  ASSERT_TRUE(Eventually([&] { return rd_->ItemsLen() == 1; }));
  EXPECT_EQ(server_.Received().size(), 6u);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(5));
  ASSERT_TRUE(server_.WaitForSamples(7));
  std::map<std::string, std::vector<std::string>> bySession;
  for (const auto& r : server_.Received()) bySession[r.sessionId].push_back(r.sample.tags());
  std::multiset<size_t> sizes;
  for (const auto& [s, tags] : bySession) sizes.insert(tags.size());
  EXPECT_EQ(sizes, (std::multiset<size_t>{3, 3, 1}));
}

// After a stop the timer sends nothing more: its next round ends it.
TEST_F(PackageTimerTest, AStoppedQueueGetsNoFurtherRound) {
  Configure(1000, true, "");
  Start(clock_, zero_);
  StartTimer(5);
  queue_.Push(Sample(1));
  ASSERT_TRUE(Eventually([&] { return rd_->ItemsLen() == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  rd_->BeginDrain();
  clock_.Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return timers_.Empty(); }));
  EXPECT_EQ(rd_->Sends(), 0);
  EXPECT_TRUE(server_.Received().empty());
}

TEST_F(BatchQueueTest, PackageSizeOfOneOrLessSendsEverySampleAlone) {
  for (int64_t size : {1, 0, -5}) {
    SCOPED_TRACE(size);
    Configure(size, true, "");
    size_t before = server_.Received().size();
    std::set<std::string> sessions;
    if (!rd_) Start(clock_, zero_);
    for (int i = 0; i < 3; ++i) SendOne(i);
    auto got = server_.Received();
    ASSERT_EQ(got.size(), before + 3);
    for (size_t k = before; k < got.size(); ++k) sessions.insert(got[k].sessionId);
    EXPECT_EQ(sessions.size(), 3u);
  }
}

TEST_F(BatchQueueTest, OutageBacksOffInGrowingQuietPeriodsAndSpoolsEverything) {
  Configure(1, true, "");
  server_.SetFailing(true);
  Start(clock_, zero_);
  SendWindow& w = rd_->Window();
  int next = 0;
  // A window of ten sends, each with three failed attempts, starts the first period.
  for (int k = 0; k < 10; ++k) SendOne(next++);
  EXPECT_EQ(counters_.TransferRetryNum.load(), 20);
  for (int64_t period : {30, 60, 120, 300}) {
    SCOPED_TRACE(period);
    ASSERT_EQ(w.SleepTime.load(), period);
    EXPECT_EQ(w.StartSleepTime.load(), UnixSeconds(clock_));
    // Inside the period a batch is spooled at once, without an attempt.
    int64_t retries = counters_.TransferRetryNum.load();
    clock_.Advance(seconds(period - 1));
    SendOne(next++);
    EXPECT_EQ(counters_.TransferRetryNum.load(), retries);
    // Once it has run out, batches are tried again; the window they complete, still
    // without a delivery, starts the next, longer period.
    clock_.Advance(seconds(2));
    for (int k = 0; k < 9; ++k) SendOne(next++);
    EXPECT_EQ(counters_.TransferRetryNum.load(), retries + 18);
  }
  EXPECT_EQ(w.SleepTime.load(), 300);
  // Every sample is in the spool, none delivered.
  EXPECT_EQ(Spooled(main_), static_cast<size_t>(next));
  EXPECT_TRUE(server_.Received().empty());
}

TEST_F(BatchQueueTest, TenSendsInsideAQuietPeriodDoNotLengthenIt) {
  Configure(1, true, "");
  server_.SetFailing(true);
  Start(clock_, zero_);
  for (int k = 0; k < 10; ++k) SendOne(k);
  SendWindow& w = rd_->Window();
  const int64_t start = w.StartSleepTime.load();
  ASSERT_EQ(w.SleepTime.load(), 30);
  clock_.Advance(seconds(1));
  for (int k = 10; k < 20; ++k) SendOne(k);
  EXPECT_EQ(w.SleepTime.load(), 30);
  EXPECT_EQ(w.StartSleepTime.load(), start);
  EXPECT_EQ(Spooled(main_), 20u);
}

TEST_F(BatchQueueTest, OneDeliveryInAWindowWithFailuresEndsTheBackingOff) {
  Configure(1, true, "");
  server_.SetFailing(true);
  Start(clock_, zero_);
  for (int k = 0; k < 10; ++k) SendOne(k);
  SendWindow& w = rd_->Window();
  ASSERT_EQ(w.SleepTime.load(), 30);
  clock_.Advance(seconds(31));
  for (int k = 10; k < 19; ++k) SendOne(k);
  server_.SetFailing(false);
  SendOne(19);
  EXPECT_EQ(w.SleepTime.load(), 0);
  EXPECT_EQ(w.StartSleepTime.load(), 0);
  EXPECT_EQ(server_.Received().size(), 1u);
  EXPECT_EQ(Spooled(main_), 19u);
}

// When the servers take batches again, the file the outage filled is closed: the
// re-send may take it at once instead of after the split time (an hour here), and what is
// spooled later starts a file of its own. Every batch counts as produced, sent or not.
TEST_F(BatchQueueTest, ADeliveryAfterAnOutageClosesTheFileItFilled) {
  Configure(1, true, "");
  server_.SetFailing(true);
  // What the re-send is told: an outage begins at the first batch not delivered, and ends
  // at the first delivered after it. Written by the sending thread, read after its send.
  std::string told;
  std::mutex told_mu;
  auto outages = [&] {
    std::lock_guard lk(told_mu);
    return told;
  };
  Start(clock_, zero_, 1000, [&](bool ended) {
    std::lock_guard lk(told_mu);
    told += ended ? "ended " : "began ";
  });
  for (int k = 0; k < 3; ++k) SendOne(k);
  EXPECT_EQ(outages(), "began ");
  const std::vector<std::string> outage = SpoolNames(main_);
  ASSERT_EQ(outage.size(), 1u);
  const int64_t name = std::stoll(outage[0]);
  EXPECT_FALSE(states_.IsClosed(name));
  clock_.Advance(seconds(31));  // past the quiet period of the failures
  server_.SetFailing(false);
  SendOne(3);
  EXPECT_TRUE(states_.IsClosed(name));
  EXPECT_EQ(outages(), "began ended ");
  SendOne(5);
  EXPECT_EQ(outages(), "began ended ");
  server_.SetFailing(true);
  clock_.Advance(seconds(3600));
  SendOne(4);
  EXPECT_EQ(outages(), "began ended began ");
  const std::vector<std::string> after = SpoolNames(main_);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], outage[0]);
  EXPECT_GT(std::stoll(after[1]), name);
  EXPECT_EQ(rd_->Batched(), 6);
}

TEST_F(BatchQueueTest, GraySideFailsAndSpoolsOnItsOwn) {
  TransferServer gray{[] {
    TransferServer::Options o;
    o.token = kBatchQueueToken;
    return o;
  }()};
  RegisterGray(gray);
  gray.SetFailing(true);
  Configure(1, true, "/vigil/gray");
  Start(clock_, zero_);
  for (int k = 0; k < 10; ++k) SendOne(k);
  EXPECT_EQ(server_.Received().size(), 10u);
  EXPECT_EQ(Spooled(gray_), 10u);
  EXPECT_FALSE(fs::exists(main_));
  EXPECT_EQ(counters_.TransferGrayRetryNum.load(), 20);
  EXPECT_EQ(counters_.TransferRetryNum.load(), 0);
  SendWindow& w = rd_->Window();
  EXPECT_EQ(w.SleepTimeGray.load(), 30);
  EXPECT_EQ(w.SleepTime.load(), 0);

  gray.SetFailing(false);
  SendOne(10);  // gray is quiet: spooled at once; main still delivered
  EXPECT_EQ(Spooled(gray_), 11u);
  EXPECT_EQ(server_.Received().size(), 11u);
  EXPECT_TRUE(gray.Received().empty());
}

TEST_F(BatchQueueTest, WithoutResendAFailedBatchIsDroppedForTheMainSide) {
  Configure(1, false, "");
  server_.SetFailing(true);
  Start(clock_, zero_);
  SendOne(0);
  EXPECT_EQ(counters_.TransferRetryNum.load(), 2);
  EXPECT_FALSE(fs::exists(main_));
}

// The producers wait while the queue is full, so a sample taken when they have refilled
// it is kept; the warning comes at most once a minute with the count since the last one.
TEST_F(BatchQueueTest, ASampleTakenFromAQueueThatIsFullAgainIsKeptAndReportedOnceAMinute) {
  for (int64_t queueLen : {0, 1, 5}) {
    SCOPED_TRACE(queueLen);
    fs::remove_all(main_);
    LogCapture log;
    SampleQueue queue(1000);
    ReceiveData rd(queue, client_, writer_, counters_, clock_, zero_);
    int pushed = 0;
    for (; pushed < 40; ++pushed) queue.Push(Sample(pushed));  // every take finds more queued
    std::thread consumer([&] { rd.RunConsumer(queueLen); });
    ASSERT_TRUE(Eventually([&] { return rd.ItemsLen() == 40; }));
    // The file logger writes asynchronously: wait for the line, then count.
    ASSERT_TRUE(log.WaitFor("[WARN][cache][StoreMetricValue] receiveQueue len exceed! 1 times since the last report"));
    EXPECT_EQ(log.Count("receiveQueue len exceed!"), 1);

    clock_.Advance(seconds(61));
    for (int round = 0; round < 200 && log.Count("receiveQueue len exceed!") < 2; ++round) {
      for (int i = 0; i < 50; ++i) queue.Push(Sample(pushed++));
      Eventually([&] { return rd.ItemsLen() == pushed; });
      Eventually([&] { return log.Count("receiveQueue len exceed!") >= 2; }, milliseconds(20));
    }
    EXPECT_TRUE(Eventually([&] { return log.Count("receiveQueue len exceed!") == 2; }));
    EXPECT_EQ(rd.Drain(seconds(5)), pushed);  // every sample taken is in the batch
    consumer.join();
    EXPECT_EQ(Spooled(main_), static_cast<size_t>(pushed));
  }
}

// A consumer that starts while a drain runs (a shutdown during start-up) takes nothing
// the drain has not spooled: every sample queued is on disk when the drain returns, and
// none is left behind in a batch that nobody spools. The batch size is above the queue's
// length, so a consumer that starts before the drain sends nothing on its own either.
TEST_F(BatchQueueTest, AConsumerStartingDuringTheDrainTakesNothingFromIt) {
  Configure(100000, true, "");
  size_t spooled = 0;
  fs::remove_all(main_);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    SampleQueue queue(20000);
    ReceiveData rd(queue, client_, writer_, counters_, clock_, zero_);
    for (int i = 0; i < 20000; ++i) queue.Push(Sample(i));
    std::thread consumer([&] { rd.RunConsumer(20000); });
    EXPECT_EQ(rd.Drain(seconds(5)), 20000);
    consumer.join();
    spooled += 20000;
    ASSERT_EQ(Spooled(main_), spooled);
  }
}

TEST_F(BatchQueueTest, ShutdownSpoolsTheBatchBeingFilledForBothSides) {
  TransferServer gray;
  RegisterGray(gray);
  Configure(1000, false, "/vigil/gray");
  Start(clock_, zero_);
  for (int i = 0; i < 60; ++i) queue_.Push(Sample(i));
  EXPECT_EQ(rd_->Drain(seconds(5)), 60);
  EXPECT_EQ(Spooled(main_), 60u);
  EXPECT_EQ(Spooled(gray_), 60u);
  EXPECT_TRUE(server_.Received().empty());
  EXPECT_FALSE(queue_.Push(Sample(99)));  // producers are turned away from now on
}

// The send in progress is cut short, and the samples queued behind it are spooled too.
TEST_F(BatchQueueTest, ShutdownCutsASendShortInsteadOfWaitingOutItsPauses) {
  Configure(5, false, "");
  server_.SetFailing(true);
  ScriptedRandom longest({0, 4, 29});  // no start pause, then pauses of 4 and 29 seconds
  Start(SystemClock(), longest);
  for (int i = 0; i < 5; ++i) queue_.Push(Sample(i));
  ASSERT_TRUE(Eventually([&] { return counters_.TransferRetryNum.load() == 1; }));  // in the first pause
  for (int i = 5; i < 8; ++i) queue_.Push(Sample(i));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rd_->Drain(seconds(5)), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(3));
  // The interrupted batch is spooled although resend is off: it did not get its attempts.
  EXPECT_EQ(Spooled(main_), 8u);
  EXPECT_EQ(counters_.TransferRetryNum.load(), 1);
}

}  // namespace
}  // namespace vigil
