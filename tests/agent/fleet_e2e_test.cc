// A small fleet on loopback: three agents (the agent binary, each with its own address,
// folders and plugin) against a ZooKeeper ensemble of three members, three transfer servers
// and a heartbeat server that hands every agent a counting plugin. One transfer server is
// killed and started again; every number the plugins printed must then be at a transfer
// server or in its agent's spool, and the agents must go on delivering.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metric/metric_json.h"
#include "metric/metric_value.h"
#include "plugin/file_digest.h"
#include "support/heartbeat_server.h"
#include "support/loopback_http_server.h"
#include "support/sample_config.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/transfer_server.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kFleetToken = "2468013579";
constexpr const char* kCounterMetric = "fleet.counter";
constexpr int kFleetAgents = 3;

// Prints the next number of a counter kept next to the script, after noting it in the
// agent's ledger (COUNTER_LEDGER in the agent's environment, which its plugins inherit).
constexpr const char* kCounterScript =
    "#!/bin/sh\n"
    "state=${0%/*}/counter.state\n"
    "n=0\n"
    "[ -s \"$state\" ] && read -r n <\"$state\"\n"
    "n=$((n + 1))\n"
    "echo \"$n\" >\"$state\"\n"
    "echo \"$n\" >>\"$COUNTER_LEDGER\"\n"
    "printf '[{\"Value\":%d,\"Tags\":\"kind=counter\"}]\\n' \"$n\"\n";

std::vector<int64_t> LedgerNumbers(const fs::path& ledger) {
  std::vector<int64_t> out;
  std::ifstream in(ledger);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(std::stoll(line));
  }
  return out;
}

// The counter's numbers in the spool files below `dir` (one agent's spool).
std::multiset<int64_t> SpooledNumbers(const fs::path& dir) {
  std::multiset<int64_t> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      MetricValue m;
      if (ParseMetricValueJson(line, m).ok() && m.metric() == kCounterMetric) {
        out.insert(static_cast<int64_t>(m.value()));
      }
    }
  }
  return out;
}

struct FleetAgent {
  std::string ip;
  test_support::TempDir dir;
  std::unique_ptr<test_support::Subprocess> proc;
  fs::path ledger() const { return dir.path() / "ledger"; }
  fs::path spool() const { return dir.path() / "spool"; }
};

TEST(FleetE2ETest, AKilledTransferServerLosesNoPrintedNumberOfAnyAgent) {
  test_support::ZkEnsemble zk;
  zk.Start();
  const std::string zk_hosts = zk.ConnectString();

  std::vector<std::unique_ptr<test_support::TransferServer>> transfer;
  for (int k = 0; k < 3; ++k) {
    test_support::TransferServer::Options to;
    to.token = kFleetToken;
    to.zk = zk_hosts;
    to.ns = "/fleet/transfer";
    transfer.push_back(std::make_unique<test_support::TransferServer>(to));
  }

  test_support::TempDir www;
  www.Write("counter.sh", kCounterScript);
  test_support::LoopbackHttpServer files;
  files.ServeDirectory(www.str());
  files.Start();
  test_support::HeartbeatServer::Options ho;
  ho.answers = {{"MonitorItems",
                 {test_support::PluginItem("counter.sh", Md5Hex(kCounterScript), kCounterMetric, files.Url("/"))}}};
  ho.zk = zk_hosts;
  ho.ns = "/fleet/heartbeat";
  test_support::HeartbeatServer hbs(ho);

  std::vector<FleetAgent> agents(kFleetAgents);
  for (int i = 0; i < kFleetAgents; ++i) {
    FleetAgent& a = agents[i];
    a.ip = "127.0.9." + std::to_string(i + 1);
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = a.ip;
    doc["zk"] = zk_hosts;
    doc["plugin"]["dir"] = a.dir.str() + "/plugins/";
    doc["heartbeat"]["ns"] = "/fleet/heartbeat";
    doc["heartbeat"]["interval"] = 1;
    doc["heartbeat"]["alive_interval"] = 5;
    doc["transfer"]["addr"] = "";
    doc["transfer"]["gray"] = "";
    doc["transfer"]["ns"] = "/fleet/transfer";
    doc["transfer"]["timeout"] = 2;
    // The collectors stay quiet: the counter is what is counted.
    doc["transfer"]["interval"] = 600;
    for (auto& period : doc["interval"]) period = 600;
    doc["package"]["frequency"] = 1;
    doc["log"]["logdir"] = a.dir.str() + "/log";
    doc["log"]["loglevel"] = "WARN";
    doc["log"]["print_samples"] = false;
    doc["limit"]["cpu_disable"] = true;  // the test's control group stays as it is
    doc["limit"]["memory_disable"] = true;
    doc["http"]["enabled"] = false;
    doc["http"]["listen_port"] = test_support::FreePort();
    doc["resend"]["enabled"] = true;
    doc["resend"]["datadir"] = a.spool().string() + "/main";
    doc["resend"]["datadirgray"] = a.spool().string() + "/gray";
    doc["klog"] = {{"path", a.dir.str() + "/messages"}, {"source", "file"}};
    a.dir.Write("messages", "");
    fs::create_directories(a.dir.path() / "plugins");
    test_support::WriteTokenFile(a.dir, kFleetToken);
    const std::string cfg = a.dir.Write("cfg.json", doc.dump()).string();
    a.proc = std::make_unique<test_support::Subprocess>(
        std::vector<std::string>{test_support::AgentBinary(), "-c", cfg}, a.dir.str(),
        std::vector<std::string>{"COUNTER_LEDGER=" + a.ledger().string()});
  }

  // What the transfer servers hold of each agent's counter.
  auto received = [&] {
    std::map<std::string, std::multiset<int64_t>> got;
    for (const auto& t : transfer) {
      for (const auto& r : t->Received()) {
        if (r.sample.metric() != kCounterMetric) continue;
        const std::string& from = r.sample.endpoint().empty() ? r.ip : r.sample.endpoint();
        got[from].insert(static_cast<int64_t>(r.sample.value()));
      }
    }
    return got;
  };
  // Waits until each agent has at least `at_least(ip)` numbers at the servers.
  auto every_agent_delivers = [&](const std::function<size_t(const std::string&)>& at_least,
                                  std::chrono::seconds limit) {
    return test_support::Eventually(
        [&] {
          auto got = received();
          for (const auto& a : agents) {
            if (got[a.ip].size() < at_least(a.ip)) return false;
          }
          return true;
        },
        limit);
  };
  ASSERT_TRUE(every_agent_delivers([](const std::string&) { return 3; }, seconds(90)))
      << agents[0].proc->Stderr() << agents[0].proc->Stdout();

  // The server that took the most of the counters crashes: its registration stays, so the
  // agents keep finding it listed.
  size_t busiest = 0, most = 0;
  for (size_t k = 0; k < transfer.size(); ++k) {
    size_t n = 0;
    for (const auto& r : transfer[k]->Received()) n += r.sample.metric() == kCounterMetric;
    if (n > most) busiest = k, most = n;
  }
  transfer[busiest]->Kill();
  const auto before_outage = received();
  std::this_thread::sleep_for(seconds(10));
  transfer[busiest]->Start();
  // Every agent delivers again, several numbers more than before the crash.
  EXPECT_TRUE(
      every_agent_delivers([&](const std::string& ip) { return before_outage.at(ip).size() + 5; }, seconds(60)));

  // The ledgers as the agents stop: the last number of each may belong to a run that had
  // not printed yet, and is left out.
  std::map<std::string, std::vector<int64_t>> printed;
  for (auto& a : agents) {
    printed[a.ip] = LedgerNumbers(a.ledger());
    if (!printed[a.ip].empty()) printed[a.ip].pop_back();
    a.proc->Signal(SIGTERM);
  }
  for (auto& a : agents) EXPECT_EQ(a.proc->Wait(seconds(30)), 0) << a.proc->Stderr();

  const auto got = received();
  for (const auto& a : agents) {
    const auto spooled = SpooledNumbers(a.spool());
    const auto& at_servers = got.count(a.ip) ? got.at(a.ip) : std::multiset<int64_t>{};
    std::vector<int64_t> lost;
    size_t duplicates = 0;
    for (int64_t n : printed[a.ip]) {
      const size_t copies = at_servers.count(n) + spooled.count(n);
      if (copies == 0) lost.push_back(n);
      if (copies > 1) duplicates += copies - 1;
    }
    EXPECT_GE(printed[a.ip].size(), 10u) << a.ip;
    EXPECT_TRUE(lost.empty()) << a.ip << ": " << lost.size() << " of " << printed[a.ip].size()
                              << " numbers neither delivered nor spooled, the first " << lost.front();
    // A batch the killed server took but could not acknowledge is sent again: counted, not
    // failed.
    std::cout << a.ip << ": " << printed[a.ip].size() << " printed, " << spooled.size() << " spooled, " << duplicates
              << " received twice\n";
  }
}

}  // namespace
}  // namespace vigil
