// The whole agent in one process against real peers: ZooKeeper on loopback and the
// reference transfer server, here refusing every batch, so that everything collected
// must end up in the spool.
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "config/global_config.h"
#include "log/logger.h"
#include "rpc/transfer_counters.h"
#include "support/agent_options.h"
#include "support/sample_config.h"
#include "support/spool_contents.h"
#include "support/stop_logger_at_exit.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/transfer_server.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr const char* kAgentTestToken = "1357924680";

// An agent whose every batch is refused, so that everything collected must end up in the
// spool; `edit` adjusts the configuration.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk_.Start();
    test_support::TransferServer::Options so;
    so.token = kAgentTestToken;
    so.zk = zk_.ConnectString();
    so.ns = "/agent/transfer";
    server_ = std::make_unique<test_support::TransferServer>(so);
    server_->SetFailing(true);
  }

  nlohmann::ordered_json Doc() {
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = "10.7.7.8";
    doc["zk"] = zk_.ConnectString();
    doc["heartbeat"]["ns"] = "/agent/heartbeat";
    doc["transfer"]["addr"] = "";
    doc["transfer"]["ns"] = "/agent/transfer";
    doc["transfer"]["gray"] = "";
    doc["transfer"]["enabled"] = true;
    doc["transfer"]["interval"] = 1;
    doc["transfer"]["timeout"] = 1;
    for (const char* k : {"cpu", "net", "mem", "load", "diskio", "agent"}) doc["interval"][k] = 1;
    doc["package"]["size"] = 100000;  // batches go out on the packaging timer only
    doc["package"]["frequency"] = 1;
    doc["package"]["queuelen"] = 100000;
    doc["resend"]["enabled"] = true;
    doc["resend"]["splittime"] = 3600;  // nothing is re-sent during the test
    doc["resend"]["retentiontime"] = 86400;
    doc["resend"]["datadir"] = spool_.string();
    doc["http"]["enabled"] = false;
    doc["log"]["logdir"] = (tmp_.path() / "log").string();
    return doc;
  }

  AgentOptions Options() {
    std::string err;
    EXPECT_TRUE(TryInitLogger((tmp_.path() / "log").string(), "agent", ".log", 50, "INFO", err)) << err;
    AgentOptions options = test_support::TestAgentOptions();
    options.delivery.token = kAgentTestToken;
    options.delivery.queue_capacity = 100000;
    return options;
  }

  // What the agent's file logger wrote so far.
  std::string AgentLog() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_.path() / "log", ec)) {
      std::ifstream in(e.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  // Collection runs; the first batches have failed and wait in their retry pauses.
  static void WaitForFailedBatches() {
    ASSERT_TRUE(test_support::Eventually([] { return BuiltInCounters().BuiltInProcesNum.load() >= 40; }));
    ASSERT_TRUE(test_support::Eventually([] { return TransferStats().TransferRetryNum.load() >= 1; }));
  }

  // Producers stopped first: the count is final, and every sample is on disk.
  void ExpectEveryCollectedSampleSpooled() {
    const int64_t collected = BuiltInCounters().BuiltInProcesNum.load();
    int64_t spooled = 0;
    for (const auto& [file, tags] : test_support::SpoolContents(spool_)) spooled += static_cast<int64_t>(tags.size());
    EXPECT_GT(collected, 0);
    EXPECT_EQ(spooled, collected);
    EXPECT_TRUE(server_->Received().empty());
  }

  test_support::ZkServer zk_;
  std::unique_ptr<test_support::TransferServer> server_;
  test_support::TempDir tmp_;
  const fs::path spool_ = tmp_.path() / "spool";
};

TEST_F(AgentTest, StopWithProducersRunningSpoolsEverySampleWithinTheDrainLimit) {
  test_support::UseConfig(Doc());
  Agent agent(Options());
  ASSERT_TRUE(agent.Start().ok());
  WaitForFailedBatches();
  // Without TLS the start says what that means, once.
  const std::string warning =
      "[WARN][main] tls is off: the heartbeat channel is not authenticated, and the plugin scripts it assigns run as "
      "the agent's user";
  EXPECT_TRUE(test_support::Eventually([&] { return AgentLog().find(warning) != std::string::npos; }));
  EXPECT_EQ(AgentLog().find("tls is off"), AgentLog().rfind("tls is off"));

  const auto start = steady_clock::now();
  agent.Stop(seconds(5));
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  ExpectEveryCollectedSampleSpooled();
}

// A listener that stops serving asks the owner for the orderly stop instead of ending the
// process: the owner's drain then spools what was queued.
TEST_F(AgentTest, AListenerThatStopsServingRequestsTheStopAndTheDrainSpoolsTheQueue) {
  auto doc = Doc();
  doc["ip"] = "127.0.0.1";  // the loopback listener only
  doc["http"]["enabled"] = true;
  doc["http"]["listen_port"] = test_support::FreePort();
  test_support::UseConfig(doc);
  AgentOptions options = Options();
  std::atomic<int> requests{0};
  std::string reason;
  options.request_stop = [&](const absl::Status& st) {
    reason = std::string(st.message());
    ++requests;
  };
  Agent agent(options);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(agent.Start().ok());
  WaitForFailedBatches();

  agent.FailListenersForTest();
  ASSERT_TRUE(test_support::Eventually([&] { return requests.load() == 1; }));
  agent.Stop(seconds(5));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(reason.find("stopped"), std::string::npos) << reason;
  EXPECT_NE(err.find(reason), std::string::npos) << err;
  EXPECT_EQ(requests.load(), 1);
  ExpectEveryCollectedSampleSpooled();
}

// The second learning of the host address finds no ZooKeeper server: the agent goes on
// with the address it has, and nothing it collected is lost.
TEST_F(AgentTest, AFailedAddressRefreshKeepsTheAddressAndTheAgentRunning) {
  auto doc = Doc();
  doc["ip"] = "";
  test_support::UseConfig(doc);
  AgentOptions options = Options();
  std::atomic<int> dials{0};
  options.local_ip.root = tmp_.path().string();  // no sshd_config: the address comes from ZooKeeper
  options.local_ip.dial = [&](const std::string&, Duration, std::string& local, std::string& err) {
    if (dials.fetch_add(1) == 0) {
      local = "10.7.7.9:40000";
      return true;
    }
    err = "connection refused";
    return false;
  };
  options.local_ip.sleep = [](Duration) {};
  options.address_refresh = std::chrono::milliseconds(200);
  std::atomic<int> requests{0};
  options.request_stop = [&](const absl::Status&) { ++requests; };
  Agent agent(options);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(agent.Start().ok());
  EXPECT_EQ(Config()->ip, "10.7.7.9");
  // The refresh: ten refused dials to the one server, then the failure.
  ASSERT_TRUE(test_support::Eventually([&] { return dials.load() == 11; }));
  const int64_t before = BuiltInCounters().BuiltInProcesNum.load();
  WaitForFailedBatches();
  ASSERT_TRUE(test_support::Eventually([&] { return BuiltInCounters().BuiltInProcesNum.load() > before; }));
  EXPECT_EQ(Config()->ip, "10.7.7.9");
  EXPECT_EQ(requests.load(), 0);
  agent.Stop(seconds(5));
  ::testing::internal::GetCapturedStderr();
  ExpectEveryCollectedSampleSpooled();
  // Every spooled sample names the host by the address learned at start.
  int64_t named = 0;
  for (const auto& entry : fs::directory_iterator(spool_)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (size_t at = s.find("10.7.7.9"); at != std::string::npos; at = s.find("10.7.7.9", at + 1)) ++named;
  }
  EXPECT_GE(named, BuiltInCounters().BuiltInProcesNum.load());
}

}  // namespace
}  // namespace vigil
