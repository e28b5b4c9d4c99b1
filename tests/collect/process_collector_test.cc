#include "collect/process_collector.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "collect/fake_commands.h"
#include "collect/process_match.h"
#include "collect/process_tree.h"
#include "gauges/registry.h"
#include "http/metrics_page.h"
#include "procfs/host_tree.h"

namespace vigil {
namespace {

using namespace std::chrono_literals;
using testing::AddHostFiles;
using testing::AddProcess;
using testing::FakeCommands;
using testing::FakeProcess;
using testing::HostTree;
using testing::LogCapture;
using testing::LogText;

struct Sample {
  std::string metric, tags;
  double value;
  bool operator==(const Sample&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Sample& s) {
  return os << s.metric << "{" << s.tags << "}=" << s.value;
}

std::vector<Sample> Samples(const CollectResult& r) {
  std::vector<Sample> out;
  if (!r) return out;
  for (const auto& m : *r) {
    EXPECT_EQ(m->metrictype(), "gauge");
    out.push_back({m->metric(), m->tags(), m->value()});
  }
  return out;
}

std::vector<Sample> Only(const std::vector<Sample>& all, const std::string& metric) {
  std::vector<Sample> out;
  for (const auto& s : all) {
    if (s.metric == metric) out.push_back(s);
  }
  return out;
}

class ProcessCollectorTest : public ::testing::Test {
 protected:
  ProcessCollectorTest() {
    AddHostFiles(tree_, 1'699'000'000, 4'000'000);
    // The API registers the family at start-up; the collector's series join it.
    RegisterApiFamilies(registry_);
  }

  void Watch(std::vector<MonitorProcess> procs, std::vector<uint32_t> ports = {}) {
    lists_.Publish(MonitorLists{std::move(procs), std::move(ports)});
  }
  std::string Metrics() const { return RenderText(registry_); }

  HostTree tree_;
  ManualClock clock_;
  ProcessReader reader_{tree_.Root()};
  FakeCommands fake_;
  ShellRunner shell_{fake_.Options(3s, 600ms)};
  PublishedMonitorLists lists_;
  ProcessCpuTable cpu_;
  prometheus::Registry registry_;
  ProcessCollector collector_{reader_, shell_, lists_, cpu_, registry_, clock_};
};

TEST(ProcessMatchTest, TypesAndCommandLines) {
  struct Case {
    std::string name;
    MonitorProcess watch;
    std::vector<std::string> cmdline;
    bool match;
  };
  const Case cases[] = {
      {"cmd: last path element", {"nginx", 1}, {"/usr/sbin/nginx", "-g", "daemon off;"}, true},
      {"cmd: no path", {"nginx", 1}, {"nginx"}, true},
      {"cmd: longer name", {"nginx", 1}, {"/usr/sbin/nginx-debug"}, false},
      {"cmd: only the arguments mention it", {"nginx", 1}, {"/usr/bin/tail", "-f", "/var/log/nginx/access.log"}, false},
      {"arg: contained in the joined arguments",
       {"-config /etc/app.yaml", 2},
       {"/opt/app/bin/server", "-config", "/etc/app.yaml", "-v"},
       true},
      {"arg: no arguments", {"-config /etc/app.yaml", 2}, {"/opt/app/bin/server"}, false},
      {"arg: program name not searched", {"server", 2}, {"/opt/app/bin/server", "-v"}, false},
      {"one string split: cmd compares the first word", {"nginx:", 1}, {"nginx: worker process"}, true},
      {"one string split: not the whole string", {"nginx", 1}, {"nginx: worker process"}, false},
      {"one string split: arg searches the rest", {"worker process", 2}, {"nginx: worker process"}, true},
      {"unknown type", {"nginx", 3}, {"nginx"}, false},
      {"kernel thread", {"", 2}, {}, false},
      {"metacharacters are plain text (cmd)", {"a$(id);b", 1}, {"/x/a$(id);b", "x"}, true},
      {"metacharacters are plain text (arg)", {"'q\" | rm -rf *", 2}, {"p", "'q\" | rm -rf *"}, true},
      {"a newline in the name", {"a\nb", 2}, {"p", "a\nb"}, true},
      {"a glob is not a pattern", {"ngin*", 1}, {"nginx"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CmdlineMatches(c.watch, c.cmdline), c.match) << c.name;
}

TEST_F(ProcessCollectorTest, NothingWatchedNothingReported) {
  AddProcess(tree_, FakeProcess{.pid = 10, .argv = {"/usr/sbin/nginx"}});
  EXPECT_TRUE(Samples(collector_.ProcessMetricsSafe()).empty());
  EXPECT_TRUE(Samples(collector_.PortMetrics()).empty());
}

TEST_F(ProcessCollectorTest, AMatchingProcessWithEverySample) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  AddProcess(tree_, FakeProcess{.pid = 10,
                                .argv = {"/usr/sbin/nginx", "-g", "daemon off;"},
                                .starttime = 1000,  // 10 s after boot
                                .rss_pages = 2000,
                                .open_files = 4});
  AddProcess(tree_, FakeProcess{.pid = 11, .argv = {"/usr/sbin/nginx-debug"}});
  AddProcess(tree_, FakeProcess{.pid = 12, .argv = {"tail", "-f", "/var/log/nginx/error.log"}});
  cpu_.addProcessStat(10, 12.34);
  Watch({{"nginx", 1}});
  const double now = static_cast<double>(UnixSeconds(clock_));
  const std::string tag = "process=nginx,pid=10,type=cmd";
  const double rss = static_cast<double>(2000 * page);
  const double mem = RoundOneDecimal(100.0f * (static_cast<float>(2000 * page) / (4'000'000.0f * 1024.0f)));
  const std::vector<Sample> want = {
      {"sys.host.process.alive", "process=nginx,type=cmd", 1},
      {"sys.host.process.open.file", tag, 4},
      {"sys.host.process.etime", tag, now - (1'699'000'000 + 10)},
      {"sys.host.process.cpu.usage", tag, 12.3},
      {"sys.host.process.memory.usage", tag, mem},
      {"sys.host.process.rss", tag, RoundOneDecimal(rss)},
      {"sys.host.process.alive", tag, 1},
  };
  EXPECT_EQ(Samples(collector_.ProcessMetricsSafe()), want);
  EXPECT_NE(Metrics().find("sys_host_process_alive{pid=\"10\",process=\"nginx\"} 1"), std::string::npos) << Metrics();
  EXPECT_EQ(testing::CountOf(Metrics(), "# TYPE sys_host_process_alive gauge"), 1u);
  // The second collection starts from the tag the first one left.
  EXPECT_EQ(Samples(collector_.ProcessMetricsSafe())[0], (Sample{"sys.host.process.alive", tag, 1}));
}

TEST_F(ProcessCollectorTest, NoMatchIsAliveZeroUnderTheNameAndType) {
  LogCapture log;
  AddProcess(tree_, FakeProcess{.pid = 10, .argv = {"/bin/bash"}});
  Watch({{"nginx", 1}, {"-config /etc/app.yaml", 2}});
  EXPECT_EQ(Samples(collector_.ProcessMetricsSafe()),
            (std::vector<Sample>{{"sys.host.process.alive", "process=nginx,type=cmd", 0},
                                 {"sys.host.process.alive", "process=-config /etc/app.yaml,type=arg", 0}}));
  EXPECT_NE(Metrics().find("sys_host_process_alive{pid=\"\",process=\"nginx\"} 0"), std::string::npos) << Metrics();
  EXPECT_NE(LogText(log).find("[funcs][ProcessMetricsSafe] get process bytes empty: nginx"), std::string::npos);
}

TEST_F(ProcessCollectorTest, EndedProcessesAreSkippedOtherReadErrorsEndTheName) {
  LogCapture log;
  AddProcess(tree_, FakeProcess{.pid = 10, .argv = {"/usr/sbin/nginx"}});
  AddProcess(tree_, FakeProcess{.pid = 20, .argv = {"/usr/sbin/nginx"}});
  tree_.Remove("proc/20/cmdline");  // ended between the listing and the read
  Watch({{"nginx", 1}});
  EXPECT_EQ(Only(Samples(collector_.ProcessMetricsSafe()), "sys.host.process.alive").size(), 2u);
  EXPECT_NE(LogText(log).find("[funcs][getInfoByProcName] failed: open " + tree_.Root().proc +
                              "/20/cmdline: no such file or directory"),
            std::string::npos);

  std::filesystem::create_directories(tree_.Dir() + "/proc/20/cmdline");  // unreadable: not an ended process
  EXPECT_TRUE(Samples(collector_.ProcessMetricsSafe()).empty());
}

TEST_F(ProcessCollectorTest, ChurningPidsSleepUnderPidMinusOneAndWakeWhenStable) {
  Watch({{"worker", 1}});
  int next_pid = 100;
  auto churn = [&](int n) {
    std::vector<int> pids;
    for (int i = 0; i < n; ++i) {
      AddProcess(tree_, FakeProcess{.pid = next_pid, .argv = {"/opt/worker"}});
      pids.push_back(next_pid++);
    }
    return pids;
  };
  auto end = [&](const std::vector<int>& pids) {
    for (int p : pids) std::filesystem::remove_all(tree_.Dir() + "/proc/" + std::to_string(p));
  };
  auto alive_tags = [&] {
    std::vector<std::string> tags;
    for (const auto& s : Only(Samples(collector_.ProcessMetricsSafe()), "sys.host.process.alive"))
      tags.push_back(s.tags);
    return tags;
  };
  using Tags = std::vector<std::string>;
  // Processes are listed in directory order: the per-process tags as a set.
  auto tags_of = [](const std::vector<int>& pids) {
    std::set<std::string> tags;
    for (int p : pids) tags.insert("process=worker,pid=" + std::to_string(p) + ",type=cmd");
    return tags;
  };
  // First collection: a new record, the pids count as nothing new.
  auto gen1 = churn(1);
  EXPECT_EQ(alive_tags(), (Tags{"process=worker,type=cmd", "process=worker,pid=100,type=cmd"}));
  // Six new pids while active: counted, tags still real.
  end(gen1);
  clock_.Advance(60s);
  auto gen2 = churn(6);
  Tags t = alive_tags();
  EXPECT_EQ(t[0], "process=worker,pid=100,type=cmd");
  EXPECT_EQ(std::set<std::string>(t.begin() + 1, t.end()), tags_of(gen2));
  auto all_minus_one = [](const Tags& t) {
    for (size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i], "process=worker,pid=-1,type=cmd") << i;
  };
  // More than five new pids: asleep from the next collection on, every sample under -1;
  // six more unknown pids keep it asleep.
  end(gen2);
  clock_.Advance(60s);
  auto gen3 = churn(6);
  t = alive_tags();
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[0], "pid=-1,process=worker,type=cmd");
  all_minus_one(t);
  // The same pids again: the record re-enters the sleep (new stamp) and wakes, because
  // every pid was known.
  clock_.Advance(60s);
  t = alive_tags();
  EXPECT_EQ(t[0], "pid=-1,process=worker,type=cmd");
  all_minus_one(t);
  // Awake, but within 180 s of the stamp the tags still carry -1.
  clock_.Advance(60s);
  t = alive_tags();
  EXPECT_EQ(t[0], "process=worker,pid=-1,type=cmd");  // the tag the previous collection left
  all_minus_one(t);
  // 180 s past the stamp: real pids again.
  clock_.Advance(130s);
  t = alive_tags();
  EXPECT_EQ(std::set<std::string>(t.begin() + 1, t.end()), tags_of(gen3));
}

TEST_F(ProcessCollectorTest, StateCountsLeaveOutKernelThreads) {
  const std::pair<int, std::pair<char, int>> procs[] = {
      {1, {'S', 0}},  {2, {'S', 0}},  {3, {'I', 2}},  {4, {'S', 2}},  {10, {'R', 1}}, {11, {'R', 1}},
      {12, {'D', 1}}, {13, {'Z', 1}}, {14, {'S', 1}}, {15, {'T', 1}}, {16, {'I', 1}},
  };
  for (const auto& [pid, sp] : procs) {
    AddProcess(tree_, FakeProcess{.pid = pid, .argv = {"p"}, .state = sp.first, .ppid = sp.second});
  }
  std::map<std::string, double> got;
  for (const auto& s : Samples(collector_.ProcessStatus())) {
    EXPECT_EQ(s.tags, "");
    got[s.metric] = s.value;
  }
  EXPECT_EQ(got, (std::map<std::string, double>{{"sys.host.process.count.status.r", 2},
                                                {"sys.host.process.count.status.d", 1},
                                                {"sys.host.process.count.status.s", 3},
                                                {"sys.host.process.count.status.z", 1}}));
}

TEST_F(ProcessCollectorTest, ThreadSamplesAndAFailedCount) {
  AddHostFiles(tree_, 1, 1000, 32768);
  AddProcess(tree_, FakeProcess{.pid = 1, .argv = {"init"}, .threads = 100});
  AddProcess(tree_, FakeProcess{.pid = 2, .argv = {"db"}, .threads = 200});
  EXPECT_EQ(Samples(collector_.ProcessPercent()),
            (std::vector<Sample>{{"sys.host.process.count.percent", "", 0.9}, {"sys.host.process.count", "", 300}}));
  std::filesystem::remove_all(tree_.Dir() + "/proc/2/task");
  EXPECT_FALSE(collector_.ProcessPercent().has_value());
}

TEST_F(ProcessCollectorTest, PortsByTheSsPipeline) {
  fake_.Prints("ss",
               "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:Port\n"
               "tcp   LISTEN 0      128    0.0.0.0:8080       0.0.0.0:*\n"
               "tcp   ESTAB  0      0      10.0.0.1:22        10.0.0.2:18080\n"
               "udp   UNCONN 0      0      [::]:53            [::]:*\n");
  Watch({}, {8080, 18080, 53, 80});
  EXPECT_EQ(Samples(collector_.PortMetrics()), (std::vector<Sample>{{"sys.host.port.alive", "port=8080", 1},
                                                                    {"sys.host.port.alive", "port=18080", 0},
                                                                    {"sys.host.port.alive", "port=53", 1},
                                                                    {"sys.host.port.alive", "port=80", 0}}));
}

TEST_F(ProcessCollectorTest, AFailingPortCheckEndsTheListATimedOutOneCountsItsOutput) {
  fake_.Prints("ss", "tcp LISTEN 0 128 0.0.0.0:8080 0.0.0.0:*\n");
  Watch({}, {8080, 9090});
  {
    LogCapture log;
    fake_.Add("wc", "exit 1");
    EXPECT_TRUE(Samples(collector_.PortMetrics()).empty());
    EXPECT_NE(LogText(log).find("[sys][PortMetrics] exec cmd:ss -tlnua 2>/dev/null|awk '$(NF-1)~/:8080$/'|wc -l "
                                "failed, error:exit status 1"),
              std::string::npos);
  }
  {
    LogCapture log;
    fake_.Add("wc", "sleep 30");
    auto got = Samples(collector_.PortMetrics());
    EXPECT_EQ(got,
              (std::vector<Sample>{{"sys.host.port.alive", "port=8080", 0}, {"sys.host.port.alive", "port=9090", 0}}));
    EXPECT_EQ(testing::CountOf(LogText(log), "timeout, killed"), 2u);
  }
}

}  // namespace
}  // namespace vigil
