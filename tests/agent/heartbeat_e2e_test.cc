// The heartbeat features of the whole agent against real peers on loopback: ZooKeeper, the
// reference heartbeat server (one kernel-log rule) and the reference transfer server. The
// agent beats, reports its version, fetches the rule, follows a log file of the test's
// own, and a matching line appended to it reaches the transfer server as a sample. The
// relay listener serves the guest machines beside it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "agent/agent.h"
#include "config/global_config.h"
#include "heartbeat/klog_record.h"
#include "support/agent_options.h"
#include "support/heartbeat_server.h"
#include "support/log_capture.h"
#include "support/sample_config.h"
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

constexpr const char* kHeartbeatE2eToken = "2468013579";

TEST(HeartbeatE2ETest, AKernelLineAppendedToTheFollowedFileReachesTheTransferServer) {
  test_support::ZkServer zk;
  zk.Start();
  test_support::TransferServer::Options to;
  to.token = kHeartbeatE2eToken;
  to.zk = zk.ConnectString();
  to.ns = "/e2e/transfer";
  test_support::TransferServer transfer(to);
  test_support::HeartbeatServer::Options ho;
  ho.answers = {{"KlogConfs", {test_support::KlogRule(1, "EXT4-fs error", "ext4")}}};
  ho.zk = zk.ConnectString();
  ho.ns = "/e2e/heartbeat";
  test_support::HeartbeatServer hbs(ho);

  test_support::TempDir tmp;
  const fs::path messages = tmp.Write("var/log/messages", "Mar 15 10:20:30 web1 kernel: [1.0] EXT4-fs error old\n");
  auto doc = test_support::SampleConfigJson();
  doc["ip"] = "127.0.0.1";
  doc["zk"] = zk.ConnectString();
  doc["heartbeat"]["ns"] = "/e2e/heartbeat";
  doc["heartbeat"]["timeout"] = 5;
  doc["heartbeat"]["alive_interval"] = 1;
  doc["transfer"]["addr"] = "";
  doc["transfer"]["ns"] = "/e2e/transfer";
  doc["transfer"]["gray"] = "";
  doc["transfer"]["interval"] = 1;
  doc["package"]["frequency"] = 1;
  doc["resend"]["datadir"] = (tmp.path() / "spool").string();
  const int http_port = test_support::FreePort();
  doc["http"]["enabled"] = true;
  doc["http"]["listen_port"] = http_port;
  doc["log"]["logdir"] = (tmp.path() / "state").string();
  doc["klog"]["path"] = "/var/log/messages";  // below the test's root
  fs::create_directories(tmp.path() / "state");
  test_support::UseConfig(doc);

  test_support::LogCapture log;
  AgentOptions options = test_support::TestAgentOptions();
  options.delivery.token = kHeartbeatE2eToken;
  options.delivery.queue_capacity = 10000;
  options.heartbeat.klog_root = tmp.str();
  options.relay_host = "127.0.0.2";  // a loopback address stands in for the guests' one
  Agent agent(options);
  ASSERT_TRUE(agent.Start().ok());

  // Beats, the version and the rule request arrive; the follower has placed itself after
  // the line already in the file.
  ASSERT_TRUE(hbs.WaitForRequests("ReportVersion", 1));
  ASSERT_TRUE(hbs.WaitForRequests("HeartbeatAlive", 2));
  ASSERT_TRUE(hbs.WaitForRequests("KernelLogConf", 1));
  EXPECT_EQ(hbs.Received("ReportVersion")[0].version, "2.4.8");
  EXPECT_EQ(hbs.Received("HeartbeatAlive")[0].ip, "127.0.0.1");
  ASSERT_TRUE(
      log.WaitFor("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file "
                  "offset: 1"));

  const std::string line = "Mar 15 10:20:31 web1 kernel: [2.0] EXT4-fs error (device sda1): bad block";
  std::ofstream(messages, std::ios::app) << "Mar 15 10:20:31 web1 sshd[9]: EXT4-fs error\n" << line << "\n";
  auto hit = [&] {
    for (const auto& r : transfer.Received()) {
      if (r.sample.metric() == "sys.host.kernel.log" && r.sample.tags() == "type=ext4" && r.sample.value() == 1) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(test_support::Eventually(hit, seconds(30)));
  EXPECT_EQ(test_support::ReadFile(tmp.path() / "state" / kKlogRecordName), line);
  int ones = 0;
  for (const auto& r : transfer.Received()) {
    if (r.sample.metric() == "sys.host.kernel.log") {
      EXPECT_EQ(r.sample.endpoint(), "127.0.0.1");
      EXPECT_EQ(r.sample.metrictype(), "gauge");
      if (r.sample.value() == 1) ++ones;
    }
  }
  EXPECT_EQ(ones, 1);  // the old line and the sshd line were not counted

  // A guest machine's beat and rule request, relayed under the host's address.
  httplib::Client relay("127.0.0.2", http_port);
  auto beat = relay.Post("/heartbeat", R"({"Count": 42})", "application/json");
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->body, R"({"Message":"ok","RetCode":0})");
  bool relayed = false;
  for (const auto& r : hbs.Received("HeartbeatAlive")) relayed |= r.ip == "127.0.0.1-mini" && r.count == 42;
  EXPECT_TRUE(relayed);
  auto rules = relay.Post("/klog", "", "application/json");
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->status, 200);
  EXPECT_EQ(hbs.Received("KernelLogConf").back().ip, "minihost");
  agent.Stop(seconds(10));
}

}  // namespace
}  // namespace vigil
