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
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "config/global_config.h"
#include "heartbeat/journal_follower.h"
#include "heartbeat/klog_record.h"
#include "support/agent_options.h"
#include "support/heartbeat_server.h"
#include "support/journal_files.h"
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

class HeartbeatE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk_.Start();
    test_support::TransferServer::Options to;
    to.token = kHeartbeatE2eToken;
    to.zk = zk_.ConnectString();
    to.ns = "/e2e/transfer";
    transfer_ = std::make_unique<test_support::TransferServer>(to);
    test_support::HeartbeatServer::Options ho;
    ho.answers = {{"KlogConfs", {test_support::KlogRule(1, "EXT4-fs error", "ext4")}}};
    ho.zk = zk_.ConnectString();
    ho.ns = "/e2e/heartbeat";
    hbs_ = std::make_unique<test_support::HeartbeatServer>(ho);
  }

  // Starts the agent with the kernel-log section `klog`; its root for the followed file is
  // the test's directory.
  void StartAgent(const nlohmann::ordered_json& klog) {
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = "127.0.0.1";
    doc["zk"] = zk_.ConnectString();
    doc["heartbeat"]["ns"] = "/e2e/heartbeat";
    doc["heartbeat"]["timeout"] = 5;
    doc["heartbeat"]["alive_interval"] = 1;
    doc["transfer"]["addr"] = "";
    doc["transfer"]["ns"] = "/e2e/transfer";
    doc["transfer"]["gray"] = "";
    doc["transfer"]["interval"] = 1;
    doc["package"]["frequency"] = 1;
    doc["resend"]["datadir"] = (tmp_.path() / "spool").string();
    http_port_ = test_support::FreePort();
    doc["http"]["enabled"] = true;
    doc["http"]["listen_port"] = http_port_;
    doc["log"]["logdir"] = (tmp_.path() / "state").string();
    doc["klog"] = klog;
    fs::create_directories(tmp_.path() / "state");
    test_support::UseConfig(doc);

    AgentOptions options = test_support::TestAgentOptions();
    options.delivery.token = kHeartbeatE2eToken;
    options.delivery.queue_capacity = 10000;
    options.heartbeat.klog_root = tmp_.str();
    options.relay_host = "127.0.0.2";  // a loopback address stands in for the guests' one
    agent_ = std::make_unique<Agent>(options);
    ASSERT_TRUE(agent_->Start().ok());
  }
  void TearDown() override {
    if (agent_) agent_->Stop(seconds(10));
  }

  // Whether a sample of value 1 for the rule "ext4" has arrived.
  bool Ext4MatchArrived() {
    for (const auto& r : transfer_->Received()) {
      if (r.sample.metric() == "sys.host.kernel.log" && r.sample.tags() == "type=ext4" && r.sample.value() == 1) {
        return true;
      }
    }
    return false;
  }
  // Samples of value 1 of "sys.host.kernel.log", each checked for its endpoint and type.
  int KernelMatches() {
    int ones = 0;
    for (const auto& r : transfer_->Received()) {
      if (r.sample.metric() == "sys.host.kernel.log") {
        EXPECT_EQ(r.sample.endpoint(), "127.0.0.1");
        EXPECT_EQ(r.sample.metrictype(), "gauge");
        if (r.sample.value() == 1) ++ones;
      }
    }
    return ones;
  }
  // klog.source_in_force on "/api/config".
  std::string SourceInForce() {
    httplib::Client api("127.0.0.1", http_port_);
    auto res = api.Get("/api/config");
    if (!res || res->status != 200) return "no answer";
    return nlohmann::json::parse(res->body)["klog"].value("source_in_force", "absent");
  }

  test_support::ZkServer zk_;
  std::unique_ptr<test_support::TransferServer> transfer_;
  std::unique_ptr<test_support::HeartbeatServer> hbs_;
  test_support::TempDir tmp_;
  int http_port_ = 0;
  test_support::LogCapture log_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(HeartbeatE2ETest, AKernelLineAppendedToTheFollowedFileReachesTheTransferServer) {
  const fs::path messages = tmp_.Write("var/log/messages", "Mar 15 10:20:30 web1 kernel: [1.0] EXT4-fs error old\n");
  StartAgent({{"path", "/var/log/messages"}});  // below the test's root
  test_support::HeartbeatServer& hbs = *hbs_;
  test_support::LogCapture& log = log_;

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
  EXPECT_EQ(SourceInForce(), "file");

  const std::string line = "Mar 15 10:20:31 web1 kernel: [2.0] EXT4-fs error (device sda1): bad block";
  std::ofstream(messages, std::ios::app) << "Mar 15 10:20:31 web1 sshd[9]: EXT4-fs error\n" << line << "\n";
  ASSERT_TRUE(test_support::Eventually([&] { return Ext4MatchArrived(); }, seconds(30)));
  EXPECT_EQ(test_support::ReadFile(tmp_.path() / "state" / kKlogRecordName), line);
  EXPECT_EQ(KernelMatches(), 1);  // the old line and the sshd line were not counted

  // A guest machine's beat and rule request, relayed under the host's address.
  httplib::Client relay("127.0.0.2", http_port_);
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
}

// A host without the syslog file: with the default source ("auto") the kernel's entries of
// the journal are matched, and the cursor is kept beside the file record.
TEST_F(HeartbeatE2ETest, WithoutTheFileAKernelEntryOfTheJournalReachesTheTransferServer) {
  if (test_support::JournalRemoteTool().empty()) GTEST_SKIP() << "systemd-journal-remote is not installed";
  const fs::path journal = tmp_.path() / "journal";
  fs::create_directories(journal);
  test_support::WriteJournalFile(journal, "old", {{"EXT4-fs error old", 1700000000000000}});
  StartAgent({{"path", "/var/log/messages"}, {"journal_dir", journal.string()}});
  ASSERT_TRUE(hbs_->WaitForRequests("KernelLogConf", 1));
  ASSERT_TRUE(log_.WaitFor("no saved cursor, starting after the entries the journal holds"));
  EXPECT_EQ(SourceInForce(), "journal");

  test_support::WriteJournalFile(journal, "new",
                                 {{"EXT4-fs error from sshd", 1700000001000000, "syslog"},
                                  {"EXT4-fs error (device sda1): bad block", 1700000002000000}});
  ASSERT_TRUE(test_support::Eventually([&] { return Ext4MatchArrived(); }, seconds(30)));
  EXPECT_EQ(KernelMatches(), 1);  // the old entry and the syslog one were not counted
  EXPECT_FALSE(test_support::ReadFile(tmp_.path() / "state" / kKlogCursorName).empty());
}

}  // namespace
}  // namespace vigil
