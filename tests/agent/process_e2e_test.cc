// The whole agent in one process against ZooKeeper on loopback and the reference transfer
// server: a watched process that runs (a child of the test) and a loopback port the test
// listens on are reported alive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "collect/fake_commands.h"
#include "config/global_config.h"
#include "log/logger.h"
#include "support/agent_options.h"
#include "support/sample_config.h"
#include "support/stop_logger_at_exit.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/transfer_server.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace vigil {
namespace {

using std::chrono::seconds;

constexpr const char* kProcessE2eToken = "1357924680";

// A TCP socket listening on 127.0.0.1 on a port of the system's choice.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool Has(const std::vector<test_support::ReceivedSample>& got, const std::string& metric, const std::string& tags,
         double value) {
  for (const auto& r : got) {
    if (r.sample.metric() == metric && r.sample.tags() == tags && r.sample.value() == value) return true;
  }
  return false;
}

void UseAgentConfig(const test_support::ZkServer& zk, const test_support::TempDir& tmp) {
  auto doc = test_support::SampleConfigJson();
  doc["ip"] = "10.7.7.9";
  doc["zk"] = zk.ConnectString();
  doc["heartbeat"]["ns"] = "/agent/heartbeat";
  doc["transfer"]["addr"] = "";
  doc["transfer"]["ns"] = "/agent/transfer";
  doc["transfer"]["gray"] = "";
  doc["transfer"]["enabled"] = true;
  doc["transfer"]["interval"] = 1;
  doc["transfer"]["timeout"] = 2;
  for (const char* k : {"cpu", "net", "mem", "load", "diskio", "agent"}) doc["interval"][k] = 1;
  doc["package"]["size"] = 10;
  doc["package"]["frequency"] = 1;
  doc["package"]["queuelen"] = 100000;
  doc["resend"]["enabled"] = false;
  doc["resend"]["datadir"] = (tmp.path() / "spool").string();
  doc["http"]["enabled"] = false;
  doc["log"]["logdir"] = (tmp.path() / "log").string();
  test_support::UseConfig(doc);
  std::string err;
  ASSERT_TRUE(TryInitLogger((tmp.path() / "log").string(), "agent", ".log", 50, "INFO", err)) << err;
}

TEST(ProcessE2eTest, ARunningProcessAndAListeningPortAreDeliveredAlive) {
  test_support::ZkServer zk;
  zk.Start();
  test_support::TransferServer::Options so;
  so.token = kProcessE2eToken;
  so.zk = zk.ConnectString();
  so.ns = "/agent/transfer";
  test_support::TransferServer server(so);
  test_support::TempDir tmp;
  UseAgentConfig(zk, tmp);

  // A process only this test runs: matched by its argument.
  test_support::Subprocess sleeper({"/bin/sleep", "987.25"});
  LoopbackListener listener;

  AgentOptions options = test_support::TestAgentOptions();
  options.delivery.token = kProcessE2eToken;
  options.delivery.queue_capacity = 100000;
  Agent agent(options);
  ASSERT_TRUE(agent.Start().ok());
  agent.monitor_lists().Publish(MonitorLists{{{"987.25", 2}}, {static_cast<uint32_t>(listener.port())}});

  const std::string process_tag = "process=987.25,pid=" + std::to_string(sleeper.pid()) + ",type=arg";
  const std::string port_tag = "port=" + std::to_string(listener.port());
  EXPECT_TRUE(test_support::Eventually(
      [&] {
        auto got = server.Received();
        return Has(got, "sys.host.process.alive", process_tag, 1) && Has(got, "sys.host.port.alive", port_tag, 1);
      },
      seconds(60)));
  // The other families of the new groups arrive too: those later in the same pass (a
  // command each) and those of other groups, each in its own time.
  for (const char* metric : {"sys.host.process.count", "sys.host.process.count.status.s", "sys.host.agent.alive",
                             "sys.host.agent.retry", "sys.host.filled.data.volume"}) {
    auto seen = [&] {
      for (const auto& r : server.Received()) {
        if (r.sample.metric() == metric) return true;
      }
      return false;
    };
    EXPECT_TRUE(test_support::Eventually(seen, seconds(60))) << metric;
  }
  agent.Stop(seconds(5));
  sleeper.Signal(SIGKILL);
  sleeper.Wait();
}

// A command that hangs when the agent is asked to stop is killed with its process group
// and reaped: the stop does not wait for its limit, and nothing of it remains.
TEST(ProcessE2eTest, StoppingTheAgentKillsTheCommandsStillRunning) {
  test_support::ZkServer zk;
  zk.Start();
  test_support::TransferServer::Options so;
  so.token = kProcessE2eToken;
  so.zk = zk.ConnectString();
  so.ns = "/agent/transfer";
  test_support::TransferServer server(so);
  test_support::TempDir tmp;
  UseAgentConfig(zk, tmp);

  test_support::FakeCommands fake;
  const auto pids = fake.dir().path() / "pids";
  // top hangs with a background helper in its group.
  fake.Add("top", "sleep 600 & echo $! >> '" + pids.string() + "'; echo $$ >> '" + pids.string() + "'; sleep 600");
  AgentOptions options = test_support::TestAgentOptions();
  options.delivery.token = kProcessE2eToken;
  options.delivery.queue_capacity = 100000;
  options.shell = fake.Options(std::chrono::seconds(60), std::chrono::seconds(60));
  Agent agent(options);
  ASSERT_TRUE(agent.Start().ok());
  std::vector<pid_t> hung;
  ASSERT_TRUE(test_support::Eventually(
      [&] {
        std::istringstream in(test_support::ReadFile(pids));
        hung.clear();
        for (pid_t p; in >> p;) hung.push_back(p);
        return hung.size() >= 2;
      },
      seconds(30)));
  const auto start = std::chrono::steady_clock::now();
  agent.Stop(seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  for (pid_t p : hung) {
    // Gone, or at most a zombie left to its reaper outside the agent's children.
    EXPECT_TRUE(test_support::Eventually(
        [&] {
          std::string stat = test_support::ReadFile("/proc/" + std::to_string(p) + "/stat");
          auto close = stat.rfind(')');
          return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
        },
        seconds(10)))
        << p;
  }
}

}  // namespace
}  // namespace vigil
