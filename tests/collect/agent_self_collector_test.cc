#include "collect/agent_self_collector.h"
#include "config/runtime_config.h"

#include <httplib.h>

#include <absl/status/status.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "collect/fake_commands.h"
#include "collect/process_tree.h"
#include "config/global_config.h"
#include "http_client/http_client.h"
#include "procfs/host_tree.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace vigil {
namespace {

using namespace std::chrono_literals;
using test_support::AddHostFiles;
using test_support::AddProcess;
using test_support::FakeCommands;
using test_support::FakeProcess;
using test_support::HostTree;
using test_support::LogCapture;
using test_support::LogText;

class AgentSelfTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so reader_ already exists when these files appear
  // and has to read them at the time of a call. The agent's 3 * 256 + 10 pages of 4 KiB are
  // slightly over 3 MiB and are expected as 3, so the fraction is dropped from the memory figure.
  AgentSelfTest() {
    AddHostFiles(tree_);
    AddProcess(tree_, FakeProcess{.pid = 500, .argv = {"agent"}, .rss_pages = 3 * 256 + 10});    // 3 MiB and a bit
    AddProcess(tree_, FakeProcess{.pid = 600, .argv = {"agent-update"}, .rss_pages = 5 * 256});  // 5 MiB
  }
  // Members are built in the order of declaration. self_ is given the reader, the CPU table and
  // the counters, so it has to stay below them.
  HostTree tree_;
  ProcessReader reader_{tree_.Root()};
  FakeCommands fake_;
  ShellRunner shell_{fake_.Options()};
  ProcessCpuTable cpu_;
  TransferCounters transfer_;
  AgentSelfCollector self_{reader_, cpu_, transfer_, &DefaultHttpClient(), 500};
};

using Samples = std::vector<std::pair<std::string, double>>;
// The result is dereferenced without a check, so it must hold a list. The tag and type checks sit
// here because they apply to the samples of all three collector methods.
Samples Of(const CollectResult& r) {
  Samples out;
  for (const auto& m : *r) {
    EXPECT_EQ(m->tags(), "");
    EXPECT_EQ(m->metrictype(), "gauge");
    out.emplace_back(m->metric(), m->value());
  }
  return out;
}

TEST_F(AgentSelfTest, ThreeSamplesWithoutTheUpdaterFiveWithIt) {
  // The tree gives memory in pages, and the expected 3 and 5 MiB hold only for pages of 4 KiB.
  if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "page sizes other than 4 KiB";
  // 1.25 is exact in binary and lies midway between 1.2 and 1.3. The expected 1.2 shows that a tie
  // goes to the even digit.
  cpu_.addProcessStat(500, 1.25);
  cpu_.addProcessStat(600, 0.5);
  const Samples three = {
      {"sys.host.agent.alive", 1}, {"sys.host.agent.cpu.usage", 1.2}, {"sys.host.agent.memory.used", 3}};
  Samples five = three;
  five.emplace_back("sys.host.agentupdate.cpu.usage", 0.5);
  five.emplace_back("sys.host.agentupdate.memory.used", 5);
  // The updater is found by its command line (pgrep -f's rule); the agent itself never
  // counts, whatever its command line holds.
  const std::vector<std::string> updater = {"/opt/agent-update/bin/agent-update", "-c", "update.json"};
  struct Case {
    std::string name;
    std::vector<std::string> argv600, argv601;  // empty: no such process
    std::string log;
    Samples want;
  };
  const Case cases[] = {
      {"no updater",
       {"agent-update"},
       {},
       "[funcs][AgentMetrics] get agent update pid failed: process not exist",
       three},
      {"two updaters", updater, updater, "[funcs][AgentMetrics] get agent update pid failed: multiple process", three},
      {"one updater", updater, {}, "", five},
  };
  // Process 500 now carries the updater's path among its arguments. If the agent counted itself,
  // the case without an updater would find one and the case with one would find two.
  AddProcess(tree_,
             FakeProcess{
                 .pid = 500, .argv = {"agent", "--watch", "agent-update/bin/agent-update"}, .rss_pages = 3 * 256 + 10});
  for (const auto& c : cases) {
    LogCapture log;
    for (const auto& [pid, argv] : {std::pair{600, c.argv600}, std::pair{601, c.argv601}}) {
      // Both directories go before each case, so neither the fixture's process 600 nor one from an
      // earlier case is counted. In the first case 600 exists again under the bare name
      // agent-update, which is not enough for a match.
      std::filesystem::remove_all(tree_.Dir() + "/proc/" + std::to_string(pid));
      if (!argv.empty()) AddProcess(tree_, FakeProcess{.pid = pid, .argv = argv, .rss_pages = 5 * 256});
    }
    EXPECT_EQ(Of(self_.AgentMetrics()), c.want) << c.name;
    if (!c.log.empty()) {
      EXPECT_NE(LogText(log).find(c.log), std::string::npos) << c.name;
    }
  }
}

// The CPU sampler looks the updater up once per agent period and the metrics of the period
// use what it found; a lookup older than a period (and the slack for the sampler's
// one-second window) is not trusted, and the metrics look themselves.
TEST_F(AgentSelfTest, TheSamplersUpdaterLookupServesThePeriod) {
  if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "page sizes other than 4 KiB";
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->interval.agent = 30;
  ProcessConfig().Reset(cfg);
  ManualClock clock;
  AgentSelfCollector self(reader_, cpu_, transfer_, nullptr, 500, ProcessConfig(), clock);
  cpu_.addProcessStat(500, 1);
  cpu_.addProcessStat(600, 0.5);
  // On the host now: two updaters, 601 and 602. The sampler found only 600.
  const std::vector<std::string> updater = {"/opt/agent-update/bin/agent-update"};
  AddProcess(tree_, FakeProcess{.pid = 601, .argv = updater});
  AddProcess(tree_, FakeProcess{.pid = 602, .argv = updater});
  const std::string multiple = "get agent update pid failed: multiple process";
  struct Case {
    std::string name;
    absl::StatusOr<pid_t> found;
    std::chrono::seconds age;
    size_t samples;
    bool looked_again;
  };
  const Case cases[] = {
      {"found this period", 600, 20s, 5, false},
      {"found a period and the window ago", 600, 34s, 5, false},
      {"none found this period", absl::NotFoundError("process not exist"), 10s, 3, false},
      {"found long ago", 600, 36s, 3, true},
  };
  for (const auto& c : cases) {
    cpu_.SetUpdaterLookup(c.found, clock.Now());
    clock.Advance(c.age);
    LogCapture log;
    EXPECT_EQ(self.AgentMetrics()->size(), c.samples) << c.name;
    EXPECT_EQ(LogText(log).find(multiple) != std::string::npos, c.looked_again) << c.name;
  }
  ProcessConfig().Reset(std::make_shared<GlobalConfig>());
}

// The CPU table has no entry for process 500 here. The sample is still sent, with 0 in its usual
// second place, and the log tells this 0 from a measured one.
TEST_F(AgentSelfTest, CpuNotYetMeasuredReadsZero) {
  LogCapture log;
  Samples got = Of(self_.AgentMetrics());
  EXPECT_EQ(got[1], (std::pair<std::string, double>{"sys.host.agent.cpu.usage", 0}));
  EXPECT_NE(LogText(log).find("[funcs][AgentMetrics] get agent cpu by pid failed: [getProcessStat] GProcessCPUMap no "
                              "this pid"),
            std::string::npos);
}

TEST_F(AgentSelfTest, TheDownloadAddressProbe) {
  httplib::Server server;
  server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  // The system picks a free port, and binding before the thread starts means the number is known
  // when the addresses are built.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until the server is stopped, hence the thread. The wait below keeps
  // the first probe from arriving before the server runs.
  std::thread serving([&] { server.listen_after_bind(); });
  ASSERT_TRUE(test_support::Eventually([&] { return server.is_running(); }));
  struct Case {
    std::string name, url;
    double want;
  };
  const Case cases[] = {
      {"answers 200", "http://127.0.0.1:" + std::to_string(port) + "/ok", 0},
      {"answers 404: still an answer", "http://127.0.0.1:" + std::to_string(port) + "/missing", 0},
      {"nobody listens", "http://127.0.0.1:" + std::to_string(test_support::FreePort()) + "/", 1},
  };
  for (const auto& c : cases) {
    auto cfg = std::make_shared<GlobalConfig>();
    cfg->Plugin.wget = c.url;
    // The same collector serves all the cases, so it has to take the address from the current
    // configuration at each call. The sample is 0 when an HTTP answer came back, whatever its
    // status, and 1 when the connection failed.
    ProcessConfig().Reset(cfg);
    EXPECT_EQ(Of(self_.AgentAddrResolution()), (Samples{{"sys.host.agent.addr.resolution", c.want}})) << c.name;
  }
  // stop() lets the blocked listen call return. The join must follow before the function ends,
  // because destroying a joinable std::thread terminates the program and the thread still refers
  // to server.
  server.stop();
  serving.join();
}

TEST_F(AgentSelfTest, RetryCountersAndTheCollectorTable) {
  // Two different counts, so that a swap of the two counters would show.
  transfer_.TransferRetryNum = 7;
  transfer_.TransferGrayRetryNum = 2;
  EXPECT_EQ(Of(self_.AgentRetry()), (Samples{{"sys.host.agent.retry", 7}, {"sys.host.agent.gray.retry", 2}}));
  EXPECT_EQ(self_.Collectors().size(), 3u);
  // Without an HTTP client the address probe cannot run, and its entry is left out of the table
  // instead of failing when called.
  AgentSelfCollector without_client(reader_, cpu_, transfer_, nullptr, 500);
  EXPECT_EQ(without_client.Collectors().count("AgentAddrResolution"), 0u);
}

}  // namespace
}  // namespace vigil
