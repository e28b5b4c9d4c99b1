// The whole agent in one process against real peers: ZooKeeper on loopback and the
// reference transfer server, here refusing every batch, so that everything collected
// must end up in the spool.
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "config/global_config.h"
#include "log/logger.h"
#include "rpc/transfer_counters.h"
#include "support/agent_options.h"
#include "support/sample_config.h"
#include "support/spool_contents.h"
#include "support/stop_logger_at_exit.h"
#include "support/temp_dir.h"
#include "support/transfer_server.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr const char* kToken = "1357924680";

TEST(AgentTest, StopWithProducersRunningSpoolsEverySampleWithinTheDrainLimit) {
  testing::ZkServer zk;
  zk.Start();
  testing::TransferServer::Options so;
  so.token = kToken;
  so.zk = zk.ConnectString();
  so.ns = "/agent/transfer";
  testing::TransferServer server(so);
  server.SetFailing(true);

  testing::TempDir tmp;
  const fs::path spool = tmp.path() / "spool";
  auto doc = testing::SampleConfigJson();
  doc["ip"] = "10.7.7.8";
  doc["zk"] = zk.ConnectString();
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
  doc["resend"]["datadir"] = spool.string();
  doc["http"]["enabled"] = false;
  doc["log"]["logdir"] = (tmp.path() / "log").string();
  testing::UseConfig(doc);
  std::string err;
  ASSERT_TRUE(TryInitLogger((tmp.path() / "log").string(), "agent", ".log", 50, "INFO", err)) << err;

  AgentOptions options = testing::TestAgentOptions();
  options.delivery.token = kToken;
  options.delivery.queue_capacity = 100000;
  Agent agent(options);
  ASSERT_TRUE(agent.Start().ok());
  // Collection runs; the first batches have failed and wait in their retry pauses.
  ASSERT_TRUE(testing::Eventually([] { return BuiltInCounters().BuiltInProcesNum.load() >= 40; }));
  ASSERT_TRUE(testing::Eventually([] { return TransferStats().TransferRetryNum.load() >= 1; }));

  const auto start = steady_clock::now();
  agent.Stop(seconds(5));
  EXPECT_LT(steady_clock::now() - start, seconds(5));

  // Producers stopped first: the count is final, and every sample is on disk.
  const int64_t collected = BuiltInCounters().BuiltInProcesNum.load();
  int64_t spooled = 0;
  for (const auto& [file, tags] : testing::SpoolContents(spool)) spooled += static_cast<int64_t>(tags.size());
  EXPECT_EQ(spooled, collected);
  EXPECT_TRUE(server.Received().empty());
}

}  // namespace
}  // namespace vigil
