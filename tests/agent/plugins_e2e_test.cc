// The plugins of the whole agent against real peers on loopback: ZooKeeper, the reference
// heartbeat server assigning one plugin and a watch list, an HTTP server delivering the
// script, and the reference transfer server receiving what the script reports.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "agent/agent.h"
#include "config/global_config.h"
#include "plugin/file_digest.h"
#include "support/agent_options.h"
#include "support/heartbeat_server.h"
#include "support/loopback_http_server.h"
#include "support/sample_config.h"
#include "support/stop_logger_at_exit.h"
#include "support/temp_dir.h"
#include "support/transfer_server.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;

// Goes to both the transfer server and the agent's delivery options. The two must agree, because
// every received sample is checked for tokenOk.
constexpr const char* kPluginsE2eToken = "1357924680";
// Counts the numeric entries of /proc and prints one JSON sample holding only Tags and Value. The
// metric name and frequency expected later therefore come from the assignment, not from the
// script's output.
constexpr const char* kScript =
    "#!/bin/sh\n"
    "n=$(ls /proc | grep -c '^[0-9]')\n"
    "echo \"[{\\\"Tags\\\":\\\"kind=pids\\\",\\\"Value\\\":$n}]\"\n";

TEST(PluginsE2ETest, AnAssignedScriptIsDownloadedRunAndItsSamplesArrive) {
  test_support::ZkServer zk;
  zk.Start();
  test_support::TransferServer::Options to;
  to.token = kPluginsE2eToken;
  to.zk = zk.ConnectString();
  to.ns = "/e2e/transfer";
  test_support::TransferServer transfer(to);

  test_support::TempDir www, tmp;
  www.Write("count.sh", kScript);
  test_support::LoopbackHttpServer files;
  files.ServeDirectory(www.str());
  files.Start();

  test_support::HeartbeatServer::Options ho;
  ho.answers = {{"MonitorItems", {test_support::PluginItem("count.sh", Md5Hex(kScript), "host.pids", files.Url("/"))}},
                {"MonitorProcesses", {{{"ProcessName", "agent"}, {"ProcessType", 1}}}},
                {"MonitorPorts", {1988}}};
  ho.zk = zk.ConnectString();
  ho.ns = "/e2e/heartbeat";
  test_support::HeartbeatServer hbs(ho);

  auto doc = test_support::SampleConfigJson();
  doc["ip"] = "10.7.7.8";
  doc["zk"] = zk.ConnectString();
  doc["heartbeat"]["ns"] = "/e2e/heartbeat";
  doc["heartbeat"]["timeout"] = 5;
  doc["heartbeat"]["interval"] = 1;
  doc["transfer"]["addr"] = "";
  doc["transfer"]["ns"] = "/e2e/transfer";
  doc["transfer"]["gray"] = "";
  doc["transfer"]["enabled"] = false;
  doc["resend"]["datadir"] = (tmp.path() / "spool").string();
  doc["http"]["enabled"] = false;
  doc["log"]["logdir"] = (tmp.path() / "state").string();
  doc["Plugin"]["dir"] = (tmp.path() / "plugins").string() + "/";
  fs::create_directories(tmp.path() / "state");
  fs::create_directories(tmp.path() / "plugins");
  test_support::UseConfig(doc);

  AgentOptions options = test_support::TestAgentOptions();
  options.delivery.token = kPluginsE2eToken;
  options.delivery.queue_capacity = 1000;
  Agent agent(options);
  ASSERT_TRUE(agent.Start().ok());

  auto arrived = [&](const std::string& metric) {
    for (const auto& r : transfer.Received()) {
      if (r.sample.metric() == metric) return true;
    }
    return false;
  };
  ASSERT_TRUE(test_support::Eventually([&] { return arrived("host.pids") && arrived("sys.host.plugin.timeout"); }));
  for (const auto& r : transfer.Received()) {
    EXPECT_TRUE(r.tokenOk);
    EXPECT_EQ(r.sample.endpoint(), "10.7.7.8");
    EXPECT_EQ(r.sample.frequency(), 1);
    if (r.sample.metric() == "host.pids") {
      EXPECT_EQ(r.sample.tags(), "kind=pids");
      EXPECT_GT(r.sample.value(), 0);
    } else {
      EXPECT_EQ(r.sample.tags(), "plugin=host.pids");
      EXPECT_EQ(r.sample.value(), 1);
    }
  }
  EXPECT_EQ(test_support::EntryMode(tmp.path() / "plugins" / "count.sh"), S_IFREG | 0755);
  EXPECT_EQ(agent.monitor_lists().Current()->Ports, std::vector<uint32_t>{1988});
  EXPECT_GE(agent.plugins().stats().ProcessedSamples(), 1);
  for (const auto& [name, n] : agent.plugins().stats().GetFailedNumMap()) ADD_FAILURE() << name << " failed " << n;
  agent.Stop(std::chrono::seconds(10));
}

}  // namespace
}  // namespace vigil
