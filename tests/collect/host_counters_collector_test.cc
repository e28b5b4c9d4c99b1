/*
 * Checks the open-file, TCP-state, busiest-process and spool-size samples against made-up input. A
 * test writes /proc and /etc files under a host tree, or scripts that answer for ss and top, and
 * then calls one collector method. Of flattens the returned list into (metric, tags, value)
 * tuples, so one comparison covers names, tags, values and order. Failures show up as a missing
 * list, or as a 0 for the spool, and as text in the captured log. Input has to be in place before
 * the collector call, and a LogCapture has to exist before the call whose message is looked for.
 */
#include "collect/host_counters_collector.h"
#include "config/runtime_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "collect/fake_commands.h"
#include "config/global_config.h"
#include "procfs/host_tree.h"

namespace vigil {
namespace {

using namespace std::chrono_literals;
using test_support::FakeCommands;
using test_support::HostTree;
using test_support::LogCapture;
using test_support::LogText;

using CounterSamples = std::vector<std::tuple<std::string, std::string, double>>;

// A missing list and an empty one both come back as an empty vector, so a test that must tell them
// apart checks has_value() on the result itself.
CounterSamples Of(const CollectResult& r) {
  CounterSamples out;
  if (!r) return out;
  for (const auto& m : *r) {
    EXPECT_EQ(m->metrictype(), "gauge");
    out.emplace_back(m->metric(), m->tags(), m->value());
  }
  return out;
}

// Members are built in declaration order: shell_ takes its path prefix from fake_, and collector_
// takes both the tree's root and shell_, so it has to come last. gtest builds a new fixture for
// each test, so files and scripts do not carry over.
class HostCountersTest : public ::testing::Test {
 protected:
  HostTree tree_;
  FakeCommands fake_;
  // One second for both limits keeps a hanging script from holding up the run for the longer
  // defaults.
  ShellRunner shell_{fake_.Options(1s, 1s)};
  HostCountersCollector collector_{tree_.Root(), shell_};
};

// The reported maximum is the smaller of file-max and the "hard nofile" rule, and any of the three
// files that is absent or does not parse means no list at all, not a partial one.
TEST_F(HostCountersTest, OpenFilesAgainstTheSmallerLimit) {
  struct Case {
    std::string name;
    std::string file_nr, file_max;
    std::optional<std::string> limits;   // nullopt: no file
    std::optional<CounterSamples> want;  // nullopt: no list
    std::string log;
  };
  // The value named percent is a fraction rounded to one decimal, not multiplied by 100: 500000 of
  // 1000000 gives 0.5 and 900 of 1000 gives 0.9. That is why 2048 open files show as 0.0. The soft
  // rule of 1024 in the first case is smaller than the hard one and still has no effect.
  const Case cases[] = {
      {"limits rule below file-max", "2048\t0\t1000000\n", "1000000\n",
       "# comment\n*  soft nofile 1024\n* hard nofile 65535\n",
       CounterSamples{{"sys.host.open.file.used", "", 2048},
                      {"sys.host.open.file.used.percent", "", 0.0},
                      {"sys.host.open.file.max", "", 65535}},
       ""},
      {"only a commented rule: file-max", "2048 0 1000000\n", "1000000\n", "#* hard nofile 65535\n",
       CounterSamples{{"sys.host.open.file.used", "", 2048},
                      {"sys.host.open.file.used.percent", "", 0.0},
                      {"sys.host.open.file.max", "", 1000000}},
       ""},
      {"a trailing comment never matches", "500000 0 1000000\n", "1000000\n", "* hard nofile 65535 # max\n",
       CounterSamples{{"sys.host.open.file.used", "", 500000},
                      {"sys.host.open.file.used.percent", "", 0.5},
                      {"sys.host.open.file.max", "", 1000000}},
       ""},
      {"file-max below the rule", "900 0 1000\n", "1000\n", "* hard nofile 65535\n",
       CounterSamples{{"sys.host.open.file.used", "", 900},
                      {"sys.host.open.file.used.percent", "", 0.9},
                      {"sys.host.open.file.max", "", 1000}},
       ""},
      {"empty file-nr", "\n", "1000\n", "", std::nullopt,
       "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err:"},
      {"file-nr not a number", "x 0 1\n", "1000\n", "", std::nullopt,
       "[funcs][OpenFileNum] open file used ParseFloat error: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"file-max not a number", "1 0 1\n", "y\n", "", std::nullopt,
       "[funcs][OpenFileNum] open file max global ParseFloat error:"},
      {"rule not a number", "1 0 1\n", "10\n", "* hard nofile unlimited\n", std::nullopt,
       "[funcs][OpenFileNum] open file max local ParseFloat error:"},
      {"no limits file", "1 0 1\n", "10\n", std::nullopt, std::nullopt,
       "[funcs][OpenFileNum] read /etc/security/limits.conf failed, err:"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a message logged by an earlier case cannot satisfy this one.
    LogCapture log;
    tree_.Write("proc/sys/fs/file-nr", c.file_nr);
    tree_.Write("proc/sys/fs/file-max", c.file_max);
    // The tree is shared by the cases. Without the removal, the "no limits file" case would read
    // the rules left by the case before it.
    tree_.Remove("etc/security/limits.conf");
    if (c.limits) tree_.Write("etc/security/limits.conf", *c.limits);
    CollectResult got = collector_.OpenFileNum();
    // Being an ASSERT, a mismatch here ends the whole test, and the cases after it do not run.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(Of(got), *c.want) << c.name;
    }
    // An empty log field means that the log is not checked, not that it must be empty.
    if (!c.log.empty()) {
      EXPECT_NE(LogText(log).find(c.log), std::string::npos) << c.name << "\n" << log.Text();
    }
  }
}

// Lines are counted by their state: 12 ESTAB and 3 TIME-WAIT. The 5 LISTEN lines appear in no
// sample, and CLOSE-WAIT, which has no line, is still reported as 0.
TEST_F(HostCountersTest, TcpStatesFromSs) {
  std::string ss = "State Recv-Q Send-Q Local Address:Port Peer Address:Port\n";
  for (int i = 0; i < 12; ++i) ss += "ESTAB 0 0 10.0.0.1:22 10.0.0.2:" + std::to_string(1000 + i) + "\n";
  for (int i = 0; i < 3; ++i) ss += "TIME-WAIT 0 0 10.0.0.1:22 10.0.0.3:" + std::to_string(2000 + i) + "\n";
  for (int i = 0; i < 5; ++i) ss += "LISTEN 0 128 0.0.0.0:" + std::to_string(3000 + i) + " 0.0.0.0:*\n";
  fake_.Prints("ss", ss);
  EXPECT_EQ(Of(collector_.SocketStatSummaryMetrics()), (CounterSamples{{"sys.host.tcp.establish.count", "", 12},
                                                                       {"sys.host.tcp.timewait.count", "", 3},
                                                                       {"sys.host.tcp.closewait.count", "", 0}}));
  LogCapture log;
  // Adding a command under the same name overwrites its script, so from here on ss prints nothing
  // and exits with 2. The failure is logged twice, once with the command line and once by the
  // metrics method, and both texts carry the exit status.
  fake_.Add("ss", "exit 2");
  EXPECT_FALSE(collector_.SocketStatSummaryMetrics().has_value());
  EXPECT_NE(LogText(log).find("[sys][SocketStatSummary] exec cmd:ss -tan failed, error:exit status 2"),
            std::string::npos);
  EXPECT_NE(LogText(log).find("[funcs][SocketStatSummaryMetrics] get ss info failed: exit status 2"),
            std::string::npos);
}

// The rows are in falling %CPU order and each has a purpose. Pid 900 is top itself, 102 has a name
// cut short with "+", 103 has no command column and 104 has a %CPU that does not parse. The five
// rows examined are therefore 101, 102, 104, 105 and 106, and 107 shows that a sixth is not
// reached. Adding or moving a row changes which processes the tests below expect.
constexpr const char* kTop =
    "top - 10:00:00 up 1 day,  2 users,  load average: 0.00, 0.01, 0.05\n"
    "Tasks: 100 total,   1 running\n"
    "\n"
    "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n"
    "    900 root      20   0   10000   2000   1000 R  50.0   1.5   0:01.00 top\n"
    "    101 mysql     20   0   10000   2000   1000 S  40.0  12.5   9:00.00 mysqld\n"
    "    102 app       20   0   10000   2000   1000 S  30.0   2.0   1:00.00 longprocessna+\n"
    "    103 root      20   0   10000   2000   1000 S  20.0   0.1   0:00.10\n"
    "    104 root      20   0   10000   2000   1000 S   x.x   0.1   0:00.10 badcpu\n"
    "    105 root      20   0   10000   2000   1000 S  10.0   0.1   0:00.10 sshd\n"
    "    106 root      20   0   10000   2000   1000 S   5.0   0.1   0:00.10 cron\n"
    "    107 root      20   0   10000   2000   1000 S   1.0   0.1   0:00.10 late\n";

// Three descriptors for every process of the table ("ls -f" lists "." and ".." too).
void ThreeDescriptorsEach(const HostTree& tree) {
  // Pid 900 gets no descriptors because the row of top itself yields no samples.
  for (int pid = 101; pid <= 107; ++pid) {
    for (int fd = 0; fd < 3; ++fd) tree.Write("proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), "");
  }
}

// Only the first 20 lines of top's output are read ("top -bn1|head -20").
TEST_F(HostCountersTest, ALineOfTopPastTheTwentiethIsNotRead) {
  std::string top =
      "top - 10:00:00 up 1 day\nTasks: 2 total\n\n    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     "
      "TIME+ COMMAND\n";
  top += "    101 mysql     20   0   10000   2000   1000 S  40.0  12.5   9:00.00 mysqld\n";
  for (int i = 0; i < 15; ++i) top += "\n";
  top += "    108 root      20   0   10000   2000   1000 S  99.0   0.1   0:00.10 beyond\n";
  fake_.Prints("top", top);
  ThreeDescriptorsEach(tree_);
  EXPECT_EQ(Of(collector_.Top()),
            (CounterSamples{{"sys.host.topprocess.cpu.usage", "pid=101,process=mysqld,user=mysql", 40},
                            {"sys.host.topprocess.memory.usage", "pid=101,process=mysqld,user=mysql", 12.5},
                            {"sys.host.topprocess.open.file", "pid=101,process=mysqld,user=mysql", 5}}));
}

TEST_F(HostCountersTest, TheFiveBusiestProcesses) {
  fake_.Prints("top", kTop);
  ThreeDescriptorsEach(tree_);
  // The Name line of the status file replaces the name that top cut to "longprocessna+", so the
  // tag expected below is the full one.
  tree_.Write("proc/102/status", "Name:\tlongprocessname\nUmask:\t0022\n");
  CounterSamples want;
  // Three samples for each process, in the order the collector emits them. The comparison is
  // between vectors, so a change of that order fails the test.
  auto add = [&](const std::string& tag, double cpu, double mem) {
    want.emplace_back("sys.host.topprocess.cpu.usage", tag, cpu);
    want.emplace_back("sys.host.topprocess.memory.usage", tag, mem);
    want.emplace_back("sys.host.topprocess.open.file", tag, 5);
  };
  // "top" is skipped without counting; the short line is skipped too; the line with a
  // bad %CPU counts among the five examined but is left out.
  add("pid=101,process=mysqld,user=mysql", 40, 12.5);
  add("pid=102,process=longprocessname,user=app", 30, 2);
  add("pid=105,process=sshd,user=root", 10, 0.1);
  add("pid=106,process=cron,user=root", 5, 0.1);
  LogCapture log;
  EXPECT_EQ(Of(collector_.Top()), want);
  EXPECT_NE(LogText(log).find("[sys][top] strconv.ParseFloat failed: strconv.ParseFloat: parsing \"x.x\""),
            std::string::npos);
}

// Covers what can be absent around a good table, then output without a table, then a failing
// command. A missing per-process file costs only a detail, while the other two give no list.
TEST_F(HostCountersTest, TopFailuresAndShortenedNamesThatStay) {
  fake_.Prints("top", kTop);
  std::filesystem::create_directories(tree_.Dir() + "/proc/102/fd");  // no descriptor: "." and ".."
  // No status file to read (and no descriptor directory for the others): the name stays,
  // the others count 0 as the pipeline printed for a process that has gone.
  CollectResult got = collector_.Top();
  // The indexing below needs a list, so the test stops here without one.
  ASSERT_TRUE(got.has_value());
  // With three samples per process, index 3 is the CPU sample of the second process and index 5
  // its descriptor count. Index 2 is the descriptor count of the first process, which has no fd
  // directory.
  EXPECT_EQ((*got)[3]->tags(), "pid=102,process=longprocessna+,user=app");
  EXPECT_EQ((*got)[5]->value(), 2);
  EXPECT_EQ((*got)[2]->value(), 0);

  fake_.Prints("top", "no table here\n");
  EXPECT_FALSE(collector_.Top().has_value());
  // Capturing starts only now, so the text checked below comes from the failing command and not
  // from the missing table before it.
  LogCapture log;
  fake_.Add("top", "exit 1");
  EXPECT_FALSE(collector_.Top().has_value());
  EXPECT_NE(LogText(log).find("[sys][Top] exec cmd:top -bn1 failed, error:exit status 1"), std::string::npos);
}

// Sizes are added up in bytes and then cut down to whole MiB, so a remainder is lost only once,
// after the sum.
TEST_F(HostCountersTest, SpoolSizeInWholeMebibytes) {
  test_support::TempDir tmp;
  // The space and the quotes show that the path is used as it stands, without being split or
  // unquoted on the way.
  const std::string spool = (tmp.path() / "spool dir 'quoted'").string();
  std::filesystem::create_directories(spool);
  {
    // The inner block closes the stream, which flushes it, before the size is taken. 3145728 +
    // 500000 bytes are about 3.48 MiB, reported as 3.
    std::ofstream f(spool + "/1700000000", std::ios::binary);
    f << std::string((3 << 20) + 500000, 'x');
  }
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->resend.datadir = spool;
  // The collector gets no configuration through its constructor. It finds the spool directory
  // through ProcessConfig(), so this has to come before the call.
  ProcessConfig().Reset(cfg);
  EXPECT_EQ(Of(collector_.FilledDataMetrics()), (CounterSamples{{"sys.host.filled.data.volume", "", 3}}));

  // Entries directly inside count with their own size, a link as a link.
  {
    // 3645728 + 600000 = 4245728 bytes, about 4.05 MiB. The second file alone is under 1 MiB, so
    // the step from 3 to 4 shows that the bytes are summed before the cut.
    std::ofstream f(spool + "/1700000300", std::ios::binary);
    f << std::string(600000, 'y');
  }
  // A symbolic link's own size is the length of its target path, 11 bytes here, which does not
  // change the result. Following it would count the target's size instead.
  std::filesystem::create_symlink("/proc/kcore", spool + "/a link");
  EXPECT_EQ(Of(collector_.FilledDataMetrics()), (CounterSamples{{"sys.host.filled.data.volume", "", 4}}));

  // Not a directory: 0, with the reason.
  LogCapture log;
  auto file = std::make_shared<GlobalConfig>();
  file->resend.datadir = spool + "/1700000000";
  ProcessConfig().Reset(file);
  EXPECT_EQ(Of(collector_.FilledDataMetrics()), (CounterSamples{{"sys.host.filled.data.volume", "", 0}}));
  EXPECT_NE(LogText(log).find("[funcs][ProcessMetrics] spool size failed: open " + spool + "/1700000000"),
            std::string::npos);

  // A directory that does not exist also gives a sample of 0, not a missing list.
  auto missing = std::make_shared<GlobalConfig>();
  missing->resend.datadir = (tmp.path() / "none").string();
  ProcessConfig().Reset(missing);
  EXPECT_EQ(Of(collector_.FilledDataMetrics()), (CounterSamples{{"sys.host.filled.data.volume", "", 0}}));
}

}  // namespace
}  // namespace vigil
