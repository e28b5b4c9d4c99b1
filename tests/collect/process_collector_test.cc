/*
 * Checks the process, thread, state and port gauges that a collector makes from /proc and from one
 * `ss` listing. Most tests write a made-up process tree or a fake `ss`, publish the lists to
 * watch, run one collection and compare the flattened samples, order included. The collector keeps
 * state between collections, such as the last tag of a name and whether its pids are hidden, so in
 * the tests of several passes the order of calls and clock steps is part of the check. Two tables
 * exercise the command-line and port rules on their own, and two tests go to the host itself, one
 * for real sockets and one for real processes.
 */
#include "collect/process_collector.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "collect/fake_commands.h"
#include "collect/port_check.h"
#include "collect/process_match.h"
#include "collect/process_tree.h"
#include "gauges/registry.h"
#include "http/metrics_page.h"
#include "procfs/host_tree.h"
#include "support/loopback_socket.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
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

// One gauge flattened to what the tests compare. Equality is exact, the double included, so an
// expected value must have gone through the same rounding as the collector's.
struct Sample {
  std::string metric, tags;
  double value;
  bool operator==(const Sample&) const = default;
};
// GoogleTest finds this operator when it prints a failed comparison; without it a Sample would
// show as raw bytes.
std::ostream& operator<<(std::ostream& os, const Sample& s) {
  return os << s.metric << "{" << s.tags << "}=" << s.value;
}

// Flattens a result in the collector's order, which the tests compare as well. A failed result
// comes back as an empty vector, just like a pass with nothing to report, so a test that must tell
// the two apart looks at has_value() itself.
std::vector<Sample> Samples(const CollectResult& r) {
  std::vector<Sample> out;
  if (!r) return out;
  for (const auto& m : *r) {
    EXPECT_EQ(m->metrictype(), "gauge");
    out.push_back({m->metric(), m->tags(), m->value()});
  }
  return out;
}

// Keeps the order of the input. For the alive metric that means the sample for the watched name
// comes first, then one for each process that matched it.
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
    // Boot time in Unix seconds and total memory in KiB. The expected etime and memory share
    // further down are worked out from these two figures.
    AddHostFiles(tree_, 1'699'000'000, 4'000'000);
    // The API registers the family at start-up; the collector's series join it.
    RegisterApiFamilies(registry_);
  }

  // Replaces both lists at once: leaving out the ports withdraws those of an earlier call. The
  // collector is already built by then and sees the new lists at its next pass.
  void Watch(std::vector<MonitorProcess> procs, std::vector<uint32_t> ports = {}) {
    lists_.Publish(MonitorLists{std::move(procs), std::move(ports)});
  }
  std::string Metrics() const { return RenderText(registry_); }

  // The order of these members matters. The reader takes its root from the tree and the shell its
  // options from the fake commands, and the collector is built from the rest, so it must come
  // last; it is then also the first to be destroyed.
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

// Type 1 compares the whole name with the last path element of the first word. Type 2 looks for
// the name as plain text in the arguments joined by blanks, without the program. Any other type
// matches nothing.
TEST(ProcessMatchTest, TypesAndCommandLines) {
  struct Case {
    std::string name;
    MonitorProcess watch;
    std::vector<std::string> cmdline;
    bool match;
  };
  // A command line held in one string is split at blanks first: "nginx: worker process" gives the
  // program "nginx:" and the arguments "worker process". So type 1 finds "nginx:" but not "nginx",
  // and type 2 finds "worker process". An empty command line matches nothing, not even the empty
  // name, which would otherwise be contained in any text.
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
  // The tree does hold a process, so the empty result comes from the empty list and not from an
  // empty /proc.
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
  // Two near misses: a longer program name, and a process that mentions nginx only in an argument.
  // Either would add samples and break the comparison of the whole vector.
  AddProcess(tree_, FakeProcess{.pid = 11, .argv = {"/usr/sbin/nginx-debug"}});
  AddProcess(tree_, FakeProcess{.pid = 12, .argv = {"tail", "-f", "/var/log/nginx/error.log"}});
  // The CPU figure is not read from the tree but taken from this table by pid, and rounded to one
  // decimal: 12.34 is reported as 12.3.
  cpu_.addProcessStat(10, 12.34);
  Watch({{"nginx", 1}});
  const double now = static_cast<double>(UnixSeconds(clock_));
  const std::string tag = "process=nginx,pid=10,type=cmd";
  const double rss = static_cast<double>(2000 * page);
  // With pages of 4 KiB, 2000 pages are 8,192,000 bytes out of 4,096,000,000, which is 0.2
  // percent. The page size is asked of the host because it differs between machines.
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
  // The alive metric appears twice: first for the name, with no pid in its tag because no earlier
  // collection has left one, then for the process, after its other samples.
  EXPECT_EQ(Samples(collector_.ProcessMetricsSafe()), want);
  EXPECT_NE(Metrics().find("sys_host_process_alive{pid=\"10\",process=\"nginx\"} 1"), std::string::npos) << Metrics();
  // The API and the collector both use this family, and a metrics page may declare a family's type
  // only once, so the collector has to join the existing family rather than add a second.
  EXPECT_EQ(test_support::CountOf(Metrics(), "# TYPE sys_host_process_alive gauge"), 1u);
  // The second collection starts from the tag the first one left.
  EXPECT_EQ(Samples(collector_.ProcessMetricsSafe())[0], (Sample{"sys.host.process.alive", tag, 1}));
}

// A watched name without a process still gives one sample, with value 0, so that its absence can
// be seen. The samples follow the order of the list, and on the metrics page the pid label is
// there but empty.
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
  // Two alive samples are the one for the name and the one for pid 10; pid 20 adds none and does
  // not disturb the others.
  EXPECT_EQ(Only(Samples(collector_.ProcessMetricsSafe()), "sys.host.process.alive").size(), 2u);
  EXPECT_NE(LogText(log).find("[funcs][getInfoByProcName] failed: open " + tree_.Root().proc +
                              "/20/cmdline: no such file or directory"),
            std::string::npos);

  // A directory in place of the file makes the read fail with something other than "no such file",
  // even when the test runs as root. The name then gives no sample at all, not even alive 0, since
  // it is not known whether a process matches.
  std::filesystem::create_directories(tree_.Dir() + "/proc/20/cmdline");  // unreadable: not an ended process
  EXPECT_TRUE(Samples(collector_.ProcessMetricsSafe()).empty());
}

TEST_F(ProcessCollectorTest, ChurningPidsSleepUnderPidMinusOneAndWakeWhenStable) {
  Watch({{"worker", 1}});
  // Pids are handed out upwards and never used twice, so each generation is wholly new to the
  // collector: the first is 100, the second 101 to 106, the third 107 to 112.
  int next_pid = 100;
  auto churn = [&](int n) {
    std::vector<int> pids;
    for (int i = 0; i < n; ++i) {
      AddProcess(tree_, FakeProcess{.pid = next_pid, .argv = {"/opt/worker"}});
      pids.push_back(next_pid++);
    }
    return pids;
  };
  // Removes the whole directory, so the pid is missing from the listing itself, unlike a process
  // that ends between the listing and the read.
  auto end = [&](const std::vector<int>& pids) {
    for (int p : pids) std::filesystem::remove_all(tree_.Dir() + "/proc/" + std::to_string(p));
  };
  // Each call runs a full collection and so moves the collector's record of the name forward. Call
  // it once for each step of the clock and keep the result.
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
  // The steps fall at these seconds: 0 new record, 60 six new pids, 120 asleep, 180 stamped again
  // and awake, 240 awake but still under -1, 370 real pids. The last one is 190 s past the stamp
  // at 180, the one before it only 60 s.
  EXPECT_EQ(alive_tags(), (Tags{"process=worker,type=cmd", "process=worker,pid=100,type=cmd"}));
  // Six new pids while active: counted, tags still real.
  end(gen1);
  clock_.Advance(60s);
  auto gen2 = churn(6);
  Tags t = alive_tags();
  // The first sample carries the tag that the previous collection left, so pid 100 shows up once
  // more although its process has gone.
  EXPECT_EQ(t[0], "process=worker,pid=100,type=cmd");
  EXPECT_EQ(std::set<std::string>(t.begin() + 1, t.end()), tags_of(gen2));
  // Starts at 1 because the first sample, the one for the name, is checked by itself: its tag may
  // have another form.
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
  // While asleep the sample for the name has its keys in another order, pid first. Tags are
  // compared as text, so this differs from the "process=worker,pid=-1" of the samples for the
  // processes.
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
    // Every process gets a command line, even the children of pid 2, so leaving those out cannot
    // rest on an empty one.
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
  // Writes the host files anew with a limit of 32768 to measure against: 100 + 200 threads are
  // 0.916 percent of it, reported as 0.9.
  AddHostFiles(tree_, 1, 1000, 32768);
  AddProcess(tree_, FakeProcess{.pid = 1, .argv = {"init"}, .threads = 100});
  AddProcess(tree_, FakeProcess{.pid = 2, .argv = {"db"}, .threads = 200});
  EXPECT_EQ(Samples(collector_.ProcessPercent()),
            (std::vector<Sample>{{"sys.host.process.count.percent", "", 0.9}, {"sys.host.process.count", "", 300}}));
  // A process whose threads cannot be listed fails the whole result, because a total without it
  // would look like a real but lower count. The check is on has_value() since Samples() would hide
  // the difference.
  std::filesystem::remove_all(tree_.Dir() + "/proc/2/task");
  EXPECT_FALSE(collector_.ProcessPercent().has_value());
}

// A line counts for a port when its next-to-last column, split at blanks or tabs, ends in a colon
// and exactly that number. In the plain listing that column is the local address, as the peer's
// comes last.
TEST(PortCountsTest, LinesCountedForTheirLocalAddressPort) {
  struct Case {
    std::string line;
    uint32_t port;
    int64_t count;
  };
  // Two of the cases need their numbers. 99999999999 cut to 32 bits is 1215752191, the very port
  // asked for, so a count of 0 shows that the number does not wrap. A line of one column is taken
  // whole, so "  :80" ends in ":80" but ":80  " ends in blanks and counts nothing.
  const Case cases[] = {
      {"tcp   LISTEN 0      128    0.0.0.0:8080       0.0.0.0:*", 8080, 1},
      {"tcp   LISTEN 0      128    0.0.0.0:8080       0.0.0.0:*", 80, 0},  // :80 is a suffix of :8080, 80 is not
      {"tcp   LISTEN 0      128    0.0.0.0:8080       0.0.0.0:*", 808, 0},
      {"tcp   LISTEN 0      128    127.0.0.1:80       0.0.0.0:*", 80, 1},
      {"tcp   LISTEN 0      128    127.0.0.1:80       0.0.0.0:*", 8080, 0},
      {"tcp   LISTEN 0      128    [::]:80            [::]:*", 80, 1},
      {"tcp   LISTEN 0      511    *:80               *:*", 80, 1},
      {"udp   UNCONN 0      0      127.0.0.53%lo:53   0.0.0.0:*", 53, 1},
      {"udp   UNCONN 0      0      [::1]:323          [::]:*", 323, 1},
      {"tcp   ESTAB  0      0      10.0.0.1:22        10.0.0.2:18080", 18080, 0},  // the peer's port
      {"tcp   ESTAB  0      0      10.0.0.1:22        10.0.0.2:18080", 22, 1},
      {"Netid State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process", 80, 0},
      {"Netid State  Recv-Q Send-Q Local Address:Port Peer Address:PortProcess", 80, 0},
      {"tcp\tLISTEN\t0\t128\t0.0.0.0:9090\t0.0.0.0:*", 9090, 1},  // tabs separate columns too
      {"x 127.0.0.1:080 y", 80, 0},                               // ":080" does not end in ":80"
      {"x *:0 y", 0, 1},
      {"x *:99999999999 y", 1215752191, 0},  // past 32 bits: no port
      {"x *:80a y", 80, 0},
      // A column of users after the peer (as "ss -p" prints) moves the local address
      // out of the next-to-last column.
      {"tcp LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=1,fd=3))", 22, 0},
      // One column: awk's $(NF-1) is the whole line, blanks included.
      {":80", 80, 1},
      {"  :80", 80, 1},
      {":80  ", 80, 0},
  };
  for (const auto& c : cases) {
    // Each line is tried with and without a line end: the last line of a listing may lack one, and
    // the newline must not become part of a column.
    EXPECT_EQ(PortCounts(c.line).Of(c.port), c.count) << c.line << " / " << c.port;
    EXPECT_EQ(PortCounts(c.line + "\n").Of(c.port), c.count) << c.line << " / " << c.port;
  }
  // Lines without columns count nothing; counts add up over the lines of one listing.
  const PortCounts all("\n   \n\t\ntcp LISTEN 0 1 *:80 *:*\nudp UNCONN 0 0 0.0.0.0:80 0.0.0.0:*\nx :81 y");
  // TCP and UDP lines for the same port are added up, hence 2.
  EXPECT_EQ(all.Of(80), 2);
  EXPECT_EQ(all.Of(81), 1);
  EXPECT_EQ(all.Of(82), 0);

  // The same lines through the awk filter the rule stands for (lines with columns only:
  // awk stops at a line without any).
  ShellRunner shell;
  for (const auto& c : cases) {
    // The quoting keeps the stars, double quotes and runs of blanks in the cases from being
    // expanded or split by the shell. The doubled backslash leaves a \n for printf to turn into
    // the line end.
    absl::StatusOr<std::string> out = shell.getCmdOutBytes(
        "printf '%s\\n' " + ShellQuote(c.line) + " | awk '$(NF-1)~/:" + std::to_string(c.port) + "$/' | wc -l");
    ASSERT_TRUE(out.ok()) << out.status();
    EXPECT_EQ(std::stoll(*out), c.count) << "awk: " << c.line << " / " << c.port;
  }
}

TEST_F(ProcessCollectorTest, PortsFromOneListing) {
  fake_.Prints("ss",
               "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:Port\n"
               "tcp   LISTEN 0      128    0.0.0.0:8080       0.0.0.0:*\n"
               "tcp   ESTAB  0      0      10.0.0.1:22        10.0.0.2:18080\n"
               "udp   UNCONN 0      0      [::]:53            [::]:*\n");
  Watch({}, {8080, 18080, 53, 80});
  // One sample for each watched port, in the order of the list. Port 18080 is only a peer's port,
  // and 80 is only the tail of 8080, so both are 0.
  EXPECT_EQ(Samples(collector_.PortMetrics()), (std::vector<Sample>{{"sys.host.port.alive", "port=8080", 1},
                                                                    {"sys.host.port.alive", "port=18080", 0},
                                                                    {"sys.host.port.alive", "port=53", 1},
                                                                    {"sys.host.port.alive", "port=80", 0}}));
}

TEST_F(ProcessCollectorTest, AFailedListingGivesNoPortsATimedOutOneCountsItsOutput) {
  Watch({}, {8080, 9090});
  {
    // Each block captures its own log, so that the counts of the second do not include the lines
    // of the first.
    LogCapture log;
    // The fake prints a good line before it fails. With a nonzero exit status that output is
    // dropped and no port is reported, since reporting the missing ones as 0 would be a false
    // alarm.
    fake_.Add("ss", "echo 'tcp LISTEN 0 128 0.0.0.0:8080 0.0.0.0:*'; echo oops >&2; exit 1");
    EXPECT_TRUE(Samples(collector_.PortMetrics()).empty());
    const std::string text = LogText(log);
    EXPECT_EQ(test_support::CountOf(text, "[sys][PortMetrics] exec cmd:ss -tlnua failed, error:exit status 1"), 1u)
        << text;
    EXPECT_EQ(text.find("oops"), std::string::npos);  // standard error is not used
  }
  {
    LogCapture log;
    // Here the command is killed at the time limit, and what it printed until then is used: 8080
    // is found and 9090 is reported as 0. With exec the sleep takes the shell's place, so no child
    // is left behind holding the output open.
    fake_.Add("ss", "echo 'tcp LISTEN 0 128 0.0.0.0:8080 0.0.0.0:*'; exec sleep 30");
    EXPECT_EQ(Samples(collector_.PortMetrics()),
              (std::vector<Sample>{{"sys.host.port.alive", "port=8080", 1}, {"sys.host.port.alive", "port=9090", 0}}));
    const std::string text = LogText(log);
    EXPECT_EQ(test_support::CountOf(text, "[sys][PortMetrics] exec cmd:ss -tlnua timeout, killed"), 1u) << text;
    EXPECT_EQ(test_support::CountOf(text, "failed"), 0u) << text;
  }
}

// 10,000 watched ports cost one listing per pass: a wrapper ss first on PATH counts its
// runs and hands over to the host's ss, which sees real loopback sockets.
TEST_F(ProcessCollectorTest, TenThousandPortsOneListingPerPass) {
  std::string real_ss;
  // Looks in fixed directories for an absolute path. The wrapper needs one: a bare `ss` inside it
  // would find the wrapper again, because its directory comes first on PATH.
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (::access((std::string(dir) + "/ss").c_str(), X_OK) == 0) {
      real_ss = std::string(dir) + "/ss";
      break;
    }
  }
  if (real_ss.empty()) {
    GTEST_SKIP() << "no ss on this host";
  }
  const std::string runs = (fake_.dir().path() / "runs").string();
  // Adds one line to the file for each run, then becomes the real program with the same arguments,
  // so output and exit status reach the collector unchanged.
  fake_.Add("ss", "echo run >> '" + runs + "'\nexec '" + real_ss + "' \"$@\"");

  // Binding to port 0 lets the kernel choose a free port, and getsockname() reads the choice back.
  // The caller owns the descriptor and must keep it open for as long as the port should be listed.
  auto bound = [](int type, bool listen) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in a = test_support::LoopbackAddress(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::pair<int, uint32_t>(fd, ntohs(a.sin_port));
  };
  const auto [tcp1, tcp1_port] = bound(SOCK_STREAM, true);
  const auto [tcp2, tcp2_port] = bound(SOCK_STREAM, true);
  const auto [udp, udp_port] = bound(SOCK_DGRAM, false);
  // Ports that were free a moment ago and are closed again: nothing uses them.
  std::vector<uint32_t> closed;
  for (int i = 0; i < 3; ++i) {
    const auto [fd, port] = bound(SOCK_STREAM, false);
    ::close(fd);
    closed.push_back(port);
  }
  // Used and closed ports take turns, so a result shifted by one place would show at once.
  std::vector<uint32_t> ports{tcp1_port, closed[0], udp_port, closed[1], tcp2_port, closed[2]};
  // Port numbers end at 65,535, so no socket on the host can hold one from 70,000 up. They fill
  // the list to 10,000 entries that must be 0.
  for (uint32_t p = 0; ports.size() < 10'000; ++p) ports.push_back(70'000 + p);  // no such port
  Watch({}, ports);

  for (int pass = 1; pass <= 2; ++pass) {
    const auto got = Samples(collector_.PortMetrics());
    ASSERT_EQ(got.size(), ports.size());
    for (size_t i = 0; i < ports.size(); ++i) ASSERT_EQ(got[i].tags, "port=" + std::to_string(ports[i])) << i;
    const std::vector<Sample> head(got.begin(), got.begin() + 6);
    EXPECT_EQ(head, (std::vector<Sample>{{"sys.host.port.alive", "port=" + std::to_string(tcp1_port), 1},
                                         {"sys.host.port.alive", "port=" + std::to_string(closed[0]), 0},
                                         {"sys.host.port.alive", "port=" + std::to_string(udp_port), 1},
                                         {"sys.host.port.alive", "port=" + std::to_string(closed[1]), 0},
                                         {"sys.host.port.alive", "port=" + std::to_string(tcp2_port), 1},
                                         {"sys.host.port.alive", "port=" + std::to_string(closed[2]), 0}}));
    for (size_t i = 6; i < got.size(); ++i) ASSERT_EQ(got[i].value, 0) << got[i];
    // The file grows by one line for each pass: a listing for each port would give far more, and
    // one kept from the first pass would leave it at 1.
    EXPECT_EQ(test_support::CountOf(test_support::ReadFile(runs), "run"), static_cast<size_t>(pass));
  }
  // A withdrawn list is seen by the next pass: no listing at all.
  Watch({}, {});
  EXPECT_TRUE(Samples(collector_.PortMetrics()).empty());
  EXPECT_EQ(test_support::CountOf(test_support::ReadFile(runs), "run"), 2u);
  for (int fd : {tcp1, tcp2, udp}) ::close(fd);
}

// 10,000 watched names against the processes of this host, a few of them started here:
// one pass well within a period, with a bounded number of log lines.
TEST(ProcessCollectorLiveTest, TenThousandNamesOnePassBoundedLog) {
  test_support::TempDir dir;
  // A program of a name of its own (type 1) and an argument of its own (type 2).
  const std::string program = "vigil-watched-" + std::to_string(::getpid());
  // Type 1 compares the last path element of the program, so a copy of sleep under a name with
  // this test's pid gives a match that no other process on the host should share.
  std::filesystem::copy_file("/bin/sleep", dir.path() / program);
  // The marker must be both an argument to search for and a time that sleep accepts: with pid 1234
  // it is 30.1234 seconds. The other process gets a plain "30", which does not contain it.
  const std::string marker = "30." + std::to_string(::getpid());
  test_support::Subprocess by_name({(dir.path() / program).string(), "30"});
  test_support::Subprocess by_arg({"/bin/sleep", marker});
  ASSERT_TRUE(test_support::Eventually([&] {
    // Started once each shows its own command line (not this program's, before exec).
    auto arg = ProcessReader().CmdLine(by_arg.pid());
    auto name = ProcessReader().CmdLine(by_name.pid());
    return arg.ok() && arg->size() == 2 && (*arg)[1] == marker && name.ok() && name->size() == 2 && (*name)[1] == "30";
  }));

  std::vector<MonitorProcess> watch{{program, 1}, {marker, 2}};
  // The two entries with a process come first, so they are among the 20 that are logged one by
  // one. The 9,998 fillers alternate between types 1 and 2, so both rules are run at full size,
  // and the 9,980 entries past the first 20 all lack a process.
  for (int i = 0; watch.size() < 10'000; ++i) {
    watch.push_back({"no-such-process-" + std::to_string(i), 1 + i % 2});
  }
  PublishedMonitorLists lists;
  lists.Publish(MonitorLists{watch, {}});
  ProcessReader reader;
  ShellRunner shell;
  ProcessCpuTable cpu;
  cpu.addProcessStat(by_name.pid(), 1.0);
  cpu.addProcessStat(by_arg.pid(), 2.0);
  prometheus::Registry registry;
  ProcessCollector collector(reader, shell, lists, cpu, registry);

  LogCapture log;
  SetLogLevel("INFO");  // the per-process debug lines depend on this host, not on the list
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Sample> got = Samples(collector.ProcessMetricsSafe());
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string text = LogText(log);
  SetLogLevel("DEBUG");

  EXPECT_LT(took, 5s);
  const std::string name_tag = "process=" + program + ",pid=" + std::to_string(by_name.pid()) + ",type=cmd";
  const std::string arg_tag = "process=" + marker + ",pid=" + std::to_string(by_arg.pid()) + ",type=arg";
  std::map<std::string, int> per_tag;
  for (const auto& s : got) ++per_tag[s.tags];
  EXPECT_EQ(per_tag[name_tag], 6);  // open files, etime, cpu, memory, rss, alive
  EXPECT_EQ(per_tag[arg_tag], 6);
  // One sample for each of the 10,000 names, with or without a process, plus one for each of the
  // two processes.
  EXPECT_EQ(Only(got, "sys.host.process.alive").size(), 10'000u + 2);

  const size_t begin = text.find("[ProcessMetricsSafe] start");
  const size_t end = text.find("[ProcessMetricsSafe] end");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // Cuts out the lines of this pass alone. The bound below has room to spare: start, list, 40
  // entry lines and the closing count make 43, which leaves 16 for processes that end meanwhile.
  const std::string pass = text.substr(begin, end - begin);
  // start, the list, 20 entries with at most two lines each, the count of the rest, and
  // the error lines of processes that ended during the pass.
  EXPECT_LT(test_support::CountOf(pass, "\n"), 60u) << pass;
  EXPECT_EQ(test_support::CountOf(pass, "monitorProcess"), 20u) << pass;
  EXPECT_NE(pass.find("9980 more monitored entries not logged one by one, 9980 of them without a process"),
            std::string::npos)
      << pass;
  // The list line: the count and its first entries, cut.
  const size_t list = pass.find("MonitorProcesses 10000 [ProcessName:\"" + program + "\" ProcessType:1 ProcessName:\"" +
                                marker + "\" ProcessType:2");
  ASSERT_NE(list, std::string::npos) << pass;
  const std::string list_line = pass.substr(list, pass.find('\n', list) - list);
  EXPECT_LT(list_line.size(), 1200u);
  EXPECT_NE(list_line.find("bytes)"), std::string::npos) << list_line;
}

TEST_F(ProcessCollectorTest, ANameHoldingANewlineIsLoggedAsOneEscapedLine) {
  AddProcess(tree_, FakeProcess{.pid = 10, .argv = {"/usr/sbin/nginx"}});
  // Shaped like a log line, so an unescaped newline in front of it would make it look like an
  // entry of its own. The text is expected to stay in the log, but after a written-out \n on the
  // line of its name.
  const std::string forged = "[2024-01-01 00:00:00.1] [ERROR] forged";
  Watch({{"x\n" + forged, 1}, {"y\r\n" + forged, 2}});
  LogCapture log;
  EXPECT_EQ(Only(Samples(collector_.ProcessMetricsSafe()), "sys.host.process.alive").size(), 2u);
  const std::string text = LogText(log);
  EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
  EXPECT_EQ(text.find("\r"), std::string::npos) << text;
  EXPECT_NE(text.find("[funcs][ProcessMetricsSafe] get process bytes empty: x\\n" + forged + "\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[funcs][ProcessMetricsSafe] get process bytes empty: y\\r\\n" + forged + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("monitorProcess ProcessName:\"x\\n" + forged + "\" ProcessType:1"), std::string::npos) << text;
  EXPECT_NE(text.find("MonitorProcesses 2 [ProcessName:\"x\\n" + forged), std::string::npos) << text;
}

// All entries of a pass matched against one table give what each entry's own rule gives.
TEST_F(ProcessCollectorTest, OneTableMatchesEveryEntryAsItsOwnRule) {
  // The position in this list fixes the pid: the first command line becomes pid 100 and the empty
  // one, which stands for a kernel thread, pid 106.
  const std::vector<std::vector<std::string>> cmdlines = {
      {"/usr/sbin/nginx", "-g", "daemon off;"},
      {"/usr/sbin/nginx-debug"},
      {"nginx: worker process"},
      {"/opt/app/bin/server", "-config", "/etc/app.yaml", "-v"},
      {"/usr/bin/tail", "-f", "/var/log/nginx/access.log"},
      {"/bin/sh", "-c", "a$(id);b"},
      {},
  };
  std::vector<int32_t> pids;
  for (size_t i = 0; i < cmdlines.size(); ++i) {
    const int pid = 100 + static_cast<int>(i);
    AddProcess(tree_, FakeProcess{.pid = pid, .argv = cmdlines[i]});
    pids.push_back(pid);
  }
  // Picked for where one shared table could go wrong. "nginx" with type 1 is there twice, and both
  // must get their full answer. "g d" spans two arguments of pid 100 and matches; "tail -f" would
  // need the program name and does not. "process -v" takes its words from two different processes,
  // so text must not run on from one to the next.
  const std::vector<MonitorProcess> entries = {
      {"nginx", 1},
      {"nginx", 2},
      {"nginx:", 1},
      {"worker", 2},
      {"", 2},
      {"", 1},
      {"-config /etc/app.yaml", 2},
      {"server", 1},
      {"server", 2},
      {"a$(id)", 2},
      {"nginx", 3},
      {"sh", 1},
      {"nginx", 1},
      {"process -v", 2},
      {"off;", 2},
      {"-f /var", 2},
      {"ngi", 2},
      {"tail -f", 2},
      {"g d", 2},
      {"/etc", 2},
  };
  const ProcessTable table(pids, reader_);
  ASSERT_TRUE(table.status().ok());
  const auto all = table.MatchAll(entries);
  ASSERT_EQ(all.size(), entries.size());
  for (size_t e = 0; e < entries.size(); ++e) {
    // The expected pids come from applying the single rule to each command line in turn, in the
    // order the pids were given; the table and the lookup by one name must both return that same
    // order.
    std::vector<int32_t> want;
    for (size_t i = 0; i < cmdlines.size(); ++i) {
      if (CmdlineMatches(entries[e], cmdlines[i])) want.push_back(pids[i]);
    }
    EXPECT_EQ(all[e], want) << entries[e].ProcessName << " / " << entries[e].ProcessType;
    EXPECT_EQ(*getInfoByProcName(entries[e], pids, reader_), want) << entries[e].ProcessName;
  }
}

}  // namespace
}  // namespace vigil
