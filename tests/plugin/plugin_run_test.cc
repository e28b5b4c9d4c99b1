// Whole plugin runs: scripts downloaded from a loopback HTTP server into the plugin
// directory, executed, and their samples delivered to the reference transfer server. One
// table of outputs and failures, then the time limit and the run's statistics.
#include "plugin/plugin_run.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "config/tls_material.h"
#include "plugin/file_digest.h"
#include "rpc/name_container_source.h"
#include "support/log_capture.h"
#include "support/loopback_http_server.h"
#include "support/sample_config.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/transfer_server.h"
#include "support/wait.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::TempDir;

constexpr const char* kIp = "10.9.8.7";

struct Sent {
  std::string metric, tags;
  double value;
  bool operator==(const Sent&) const = default;
};
void PrintTo(const Sent& s, std::ostream* os) { *os << s.metric << "{" << s.tags << "}=" << s.value; }

// Job ids are 417.
class FixedRandom : public Random {
 public:
  int64_t Int(int64_t n) override { return n > 417 ? 417 : 0; }
};

class PluginRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = kIp;
    doc["transfer"]["addr"] = transfer_.addr();
    doc["transfer"]["timeout"] = 5;
    doc["transfer"]["gray"] = "";
    doc["Plugin"]["dir"] = Dir();
    test_support::UseConfig(doc);
    http_.ServeDirectory(www_.str());
    http_.Start();
  }

  std::string Dir() const { return (base_.path() / "plugins").string() + "/"; }

 public:
  // A plugin of one script served by the HTTP server.
  MonitorItem Item(const std::string& name, const std::string& script, int64_t report_type) {
    www_.Write(name, script);
    MonitorItem item;
    item.set_id(1);
    item.set_frequency(60);
    item.set_scriptname(name);
    item.set_scriptmd5(Md5Hex(script));
    item.set_metricname("app." + name);
    item.set_reporttype(report_type);
    item.set_scripttimeout(10);
    item.set_downloaddomainname(http_.Url("/"));
    return item;
  }

  int64_t Failures(const MonitorItem& item) const {
    auto m = stats_.GetFailedNumMap();
    auto it = m.find(item.scriptname());
    return it == m.end() ? 0 : it->second;
  }

 protected:
  TempDir www_, base_;
  test_support::LoopbackHttpServer http_;
  test_support::TransferServer transfer_;
  NameContainer names_;
  NameContainerSource source_{names_};
  GrpcCache pool_{source_};
  TransferCounters counters_;
  TransferClient client_{pool_, source_, "0123456789", counters_};
  TransferPluginTransport transport_{client_};
  ManualClock clock_;
  FixedRandom random_;
  PluginStats stats_;
  PluginRunner runner_{transport_, PluginRunOptions{.clock = &clock_, .random = &random_, .stats = &stats_}};
};

struct RunCase {
  const char* name;
  int64_t report_type;
  std::string stdout_text;  // printed by the script
  std::string extra;        // more shell lines after the print
  int64_t failures;
  std::vector<Sent> numeric;  // samples sent by Update, in order
  std::vector<Sent> text;     // samples sent by StringUpdate (value as the tag's number)
  int64_t processed;          // added to PluginProcesNum
  const char* line;           // part of a log line of the run ("[plugins]" before a tag)
};

std::string Script(const RunCase& c) { return "#!/bin/sh\ncat <<'EOF'\n" + c.stdout_text + "\nEOF\n" + c.extra + "\n"; }

TEST_F(PluginRunTest, OutputsBecomeSamplesOrFailures) {
  const Sent ok_point{"sys.host.plugin.timeout", "plugin=app.case.sh", 1};
  const RunCase cases[] = {
      {"type 0, disk=sda 3.5, agent's fields overwrite the script's",
       0,
       R"([{"Tags":"disk=sda","Value":3.5,"Metric":"m","Endpoint":"e","Timestamp":5,"Frequency":7,"MetricType":"gauge"}])",
       "",
       0,
       {{"app.case.sh", "disk=sda", 3.5}, ok_point},
       {},
       1,
       "[PluginRun] start exec plugin:"},
      {"type 0, string value",
       0,
       R"([{"Tags":"a=b","Value":"3"}])",
       "",
       1,
       {},
       {},
       1,
       "[PluginRun] json.Unmarshal stdout of "},
      {"type 0, empty output", 0, "", "", 1, {}, {}, 0, "[PluginRun] json.Unmarshal stdout of "},
      {"type 0, []", 0, "[]", "", 0, {ok_point}, {}, 0, "[PluginRun] start exec plugin:"},
      {"type 0, null", 0, "null", "", 0, {ok_point}, {}, 0, "[PluginRun] start exec plugin:"},
      {"type 0, null elements",
       0,
       R"([null,{"value":2,"tags":"k=v"}])",
       "",
       0,
       {{"app.case.sh", "k=v", 2}, ok_point},
       {},
       2,
       "[PluginRun] start exec plugin:"},
      {"type 0, exit 1 after valid output",
       0,
       R"([{"Value":1}])",
       "exit 1",
       1,
       {},
       {},
       0,
       "failed, error:exit status 1,jobid:417"},
      {"type 0, standard error is logged",
       0,
       "[]",
       "echo 'mind this' >&2",
       0,
       {ok_point},
       {},
       0,
       "stderr, error:mind this\\n,jobid:417"},  // escaped: one log line
      {"type 1, a=b ok",
       1,
       R"([{"Tags":"a=b","Value":"ok"}])",
       "",
       0,
       {},
       {{"app.case.sh", "a=b", 0}},
       0,
       "[PluginRun] start exec plugin:"},
      {"type 1, empty output is not a failure", 1, "", "", 0, {}, {}, 0, "[PluginRun] json.Unmarshal stdout of "},
      {"type 2, output ignored", 2, "not even JSON", "", 0, {}, {}, 0, "success,jobid:417"},
      {"illegal report type", 7, "[]", "", 0, {}, {}, 0, "[PluginRun] plugin.ReportType illegal"},
      {"endless writer", 0, "[", "exec yes", 1, {}, {}, 0, "output passed 16777216 bytes, process group killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_.path() / "plugins");
    LogCapture log;
    MonitorItem item = Item("case.sh", Script(c), c.report_type);
    const int64_t failures = Failures(item);
    const int64_t processed = stats_.ProcessedSamples();
    const size_t before = transfer_.Received().size();
    runner_.PluginRun(item);

    EXPECT_EQ(Failures(item) - failures, c.failures);
    EXPECT_EQ(stats_.ProcessedSamples() - processed, c.processed);
    const std::string needle = c.line[0] == '[' ? std::string("[plugins]") + c.line : c.line;
    EXPECT_TRUE(log.WaitFor(needle, std::chrono::seconds(5))) << log.Text();
    const size_t want = c.numeric.size() + c.text.size();
    ASSERT_TRUE(transfer_.WaitForSamples(before + want, std::chrono::seconds(10)));
    auto got = transfer_.Received();
    ASSERT_EQ(got.size(), before + want);
    for (size_t i = 0; i < want; ++i) {
      const auto& r = got[before + i];
      EXPECT_EQ(r.ip, kIp);
      EXPECT_EQ(r.sample.endpoint(), kIp);
      EXPECT_EQ(r.sample.timestamp(), UnixSeconds(clock_));
      if (i < c.numeric.size()) {
        EXPECT_EQ(r.method, "Update");
        EXPECT_EQ((Sent{r.sample.metric(), r.sample.tags(), r.sample.value()}), c.numeric[i]);
        EXPECT_EQ(r.sample.frequency(), 60);
        if (i + 1 == c.numeric.size()) {
          EXPECT_EQ(r.sample.metrictype(), "");  // the timeout point
        }
      } else {
        EXPECT_EQ(r.method, "StringUpdate");
        EXPECT_EQ(r.sample.metric(), c.text[i - c.numeric.size()].metric);
        EXPECT_EQ(r.sample.tags(), c.text[i - c.numeric.size()].tags);
        EXPECT_EQ(r.valueText, "ok");
      }
    }
    // Every run has its latency.
    EXPECT_TRUE(stats_.GetCurrentLatencyMap().contains("case.sh"));
  }
}

struct RefusedCase {
  const char* name;
  std::function<MonitorItem(PluginRunTest&)> item;
  const char* line;
};

TEST_F(PluginRunTest, RefusedRunsTouchNothingAndCountAFailure) {
  const RefusedCase cases[] = {
      {"a name leading out of the directory",
       [](PluginRunTest& t) {
         MonitorItem item = t.Item("x.sh", "#!/bin/sh\ntouch ran\n", 0);
         item.set_scriptname("../x.sh");
         return item;
       },
       "[PluginRun] script name \"../x.sh\" is not a plain file name, refused"},
      {"a companion name leading out of the directory",
       [](PluginRunTest& t) {
         MonitorItem item = t.Item("x.sh", "#!/bin/sh\ntouch ran\n", 0);
         item.set_scriptname("x.sh,../../etc/y");
         item.set_scriptmd5(item.scriptmd5() + "," + item.scriptmd5());
         return item;
       },
       "[PluginRun] script name \"../../etc/y\" is not a plain file name, refused"},
      {"two names, one digest",
       [](PluginRunTest& t) {
         MonitorItem item = t.Item("x.sh", "#!/bin/sh\ntouch ran\n", 0);
         item.set_scriptname("x.sh,y.sh");
         return item;
       },
       "[PluginRun] number of scripts is not equal number of md5sum"},
      {"a digest the server's script never has",
       [](PluginRunTest& t) {
         MonitorItem item = t.Item("x.sh", "#!/bin/sh\ntouch ran\n", 0);
         item.set_scriptmd5(Md5Hex("something else"));
         return item;
       },
       "[PluginRun] check script x.sh failed:"},
      {"404",
       [](PluginRunTest& t) {
         MonitorItem item = t.Item("x.sh", "#!/bin/sh\ntouch ran\n", 0);
         item.set_scriptname("absent.sh");
         return item;
       },
       "[PluginRun] check script absent.sh failed: download script failed, StatusCode:404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_.path() / "plugins");
    LogCapture log;
    MonitorItem item = c.item(*this);
    const size_t before = transfer_.Received().size();
    const int64_t failures = Failures(item);
    runner_.PluginRun(item);
    EXPECT_EQ(Failures(item) - failures, 1);
    EXPECT_TRUE(log.WaitFor(std::string("[plugins]") + c.line, std::chrono::seconds(5))) << log.Text();
    EXPECT_EQ(transfer_.Received().size(), before);
    // Nothing ran, and nothing is outside the plugin directory.
    EXPECT_FALSE(fs::exists(base_.path() / "ran"));
    EXPECT_FALSE(fs::exists(base_.path() / "plugins" / "ran"));
    EXPECT_FALSE(fs::exists(base_.path() / "x.sh"));
    if (fs::exists(base_.path() / "plugins")) {
      for (const auto& e : fs::directory_iterator(base_.path() / "plugins")) {
        EXPECT_EQ(e.path().filename(), "x.sh") << "left behind";
      }
    }
  }
}

TEST_F(PluginRunTest, CompanionScriptsAreFetchedAndTheFirstRuns) {
  const std::string lib = "[{\"Tags\":\"from=lib\",\"Value\":4}]";
  www_.Write("lib.json", lib);
  MonitorItem item = Item("main.sh", "#!/bin/sh\ncat \"$(dirname \"$0\")/lib.json\"\n", 0);
  item.set_scriptname("main.sh,lib.json");
  item.set_scriptmd5(item.scriptmd5() + "," + Md5Hex(lib));
  runner_.PluginRun(item);
  ASSERT_TRUE(transfer_.WaitForSamples(2));
  EXPECT_EQ(transfer_.Received()[0].sample.tags(), "from=lib");
  EXPECT_EQ(test_support::ReadFile(base_.path() / "plugins" / "lib.json"), lib);
  EXPECT_EQ(Failures(item), 0);
}

// With TLS on, scripts from an https prefix may come from a server the servers' CA signed.
TEST_F(PluginRunTest, HttpsDownloadsTrustTheServersCaWhenTlsIsOn) {
  test_support::TestPki pki;
  const std::string ca = pki.MakeCa("servers");
  const auto cert =
      pki.Issue("servers", "www", "scripts.example", std::chrono::hours(-1), std::chrono::hours(24), true);
  test_support::LoopbackHttpServer https(cert.cert, cert.key);
  https.ServeDirectory(www_.str());
  https.Start();
  // Report type 2 sends nothing: the transfer channel (TLS once on) is not this test's.
  MonitorItem item = Item("tls.sh", "#!/bin/sh\necho '[]'\n", 2);
  item.set_downloaddomainname(https.Url("/"));

  // TLS off: the system's CAs alone do not know this server.
  runner_.PluginRun(item);
  EXPECT_EQ(Failures(item), 1);
  EXPECT_FALSE(std::filesystem::exists(Dir() + "tls.sh"));

  auto cfg = std::make_shared<GlobalConfig>(*ProcessConfig().Current());
  cfg->tls.enabled = true;
  cfg->tls.ca = ca;
  auto material = LoadTlsMaterial(cfg->tls, "");
  ASSERT_TRUE(material.ok()) << material.status();
  cfg->tls.material = *material;
  ProcessConfig().Reset(cfg);
  runner_.PluginRun(item);
  EXPECT_EQ(Failures(item), 1);
  EXPECT_TRUE(std::filesystem::exists(Dir() + "tls.sh"));
  EXPECT_EQ(https.Paths(), std::vector<std::string>{"/tls.sh"});
}

TEST_F(PluginRunTest, ZeroTimeoutMeansThirtySeconds) {
  MonitorItem item = Item("quick.sh", "#!/bin/sh\necho '[]'\n", 0);
  for (int64_t t : {0, -5}) {
    item.set_scripttimeout(t);
    EXPECT_EQ(PluginTimeLimit(item), 30);
    LogCapture log;
    runner_.PluginRun(item);
    EXPECT_TRUE(log.WaitFor(",jobid:417,timeout:30"));
  }
  item.set_scripttimeout(7);
  EXPECT_EQ(PluginTimeLimit(item), 7);
}

// True while `pid` exists and is not a zombie.
bool Alive(pid_t pid) {
  std::string stat = test_support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(PluginRunTest, AScriptPastItsLimitIsKilledWithItsGroupAndSendsATimeoutPoint) {
  const std::string pidfile = (base_.path() / "child.pid").string();
  MonitorItem item = Item("slow.sh", "#!/bin/sh\nsleep 60 &\necho $! > " + pidfile + "\necho '[]'\nexec sleep 60\n", 0);
  item.set_scripttimeout(1);
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  runner_.PluginRun(item);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(Failures(item), 1);
  EXPECT_TRUE(
      log.WaitFor("[plugins][CmdRunWithTimeout] timeout, process:" + Dir() + "slow.sh will be killed,jobid:417"));
  EXPECT_TRUE(log.WaitFor("[plugins][PluginRun] exec plugin:" + Dir() + "slow.sh timeout, killed,jobid:417"));
  ASSERT_TRUE(transfer_.WaitForSamples(1));
  auto got = transfer_.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sample.metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(got[0].sample.tags(), "plugin=app.slow.sh");
  EXPECT_EQ(got[0].sample.value(), 0);
  EXPECT_EQ(got[0].sample.frequency(), 60);
  // The script's own child went with it.
  const pid_t child = static_cast<pid_t>(std::stol(test_support::ReadFile(pidfile)));
  EXPECT_TRUE(test_support::Eventually([&] { return !Alive(child); }, std::chrono::seconds(5)));
  // Latency about the limit, kept as current and maximum.
  EXPECT_GE(stats_.GetCurrentLatencyMap()["slow.sh"], 1000);
  EXPECT_EQ(stats_.GetMaxLantencyMap()["slow.sh"], stats_.GetCurrentLatencyMap()["slow.sh"]);
}

TEST_F(PluginRunTest, TheAgentsStopKillsARunningScriptWithoutCountingAFailure) {
  MonitorItem item = Item("long.sh", "#!/bin/sh\nexec sleep 60\n", 0);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  runner_.PluginRun(item, stop.get_token());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Failures(item), 0);
  EXPECT_TRUE(transfer_.Received().empty());
}

// Nothing a script starts outlives its run: a grandchild that left the process group
// (setsid) and outlived its parent is killed and reaped at the run's end, whether the
// script ended by itself or was killed at its limit.
TEST_F(PluginRunTest, ADescendantThatLeftTheGroupIsGoneAfterTheRun) {
  struct Case {
    const char* name;
    const char* tail;  // after the escaped child is started
    int64_t timeout;
  };
  const Case cases[] = {
      {"the script ends", "echo '[]'\n", 10},
      {"the script is killed at its limit", "exec sleep 60\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidfile = (base_.path() / "escaped.pid").string();
    fs::remove(pidfile);
    // The escaped child lets go of the pipes, so the run does not wait for it.
    MonitorItem item = Item(std::string("escape-") + std::to_string(c.timeout) + ".sh",
                            "#!/bin/sh\nsetsid sh -c 'echo $$ > " + pidfile +
                                "; exec sleep 300' </dev/null >/dev/null 2>&1 &\n"
                                "while [ ! -s " +
                                pidfile + " ]; do sleep 0.05; done\n" + c.tail,
                            0);
    item.set_scripttimeout(c.timeout);
    runner_.PluginRun(item);
    ASSERT_TRUE(fs::exists(pidfile));
    const pid_t escaped = static_cast<pid_t>(std::stol(test_support::ReadFile(pidfile)));
    // Gone at once, and reaped: no zombie is left either.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(escaped))) << "pid " << escaped;
    if (fs::exists("/proc/" + std::to_string(escaped))) ::kill(escaped, SIGKILL);
  }
}

// The script that runs is the agent's private copy of the bytes whose digest was checked:
// a script replaced in the plugin directory after the check does not run.
TEST_F(PluginRunTest, TheRunExecutesThePrivateCopyOfTheCheckedBytes) {
  const std::string script = "#!/bin/sh\necho '[{\"Tags\":\"who=checked\",\"Value\":1}]'\n";
  MonitorItem item = Item("who.sh", script, 0);
  runner_.PluginRun(item);
  ASSERT_TRUE(transfer_.WaitForSamples(2));
  EXPECT_EQ(transfer_.Received()[0].sample.tags(), "who=checked");
  const fs::path copy = base_.path() / "plugins" / ".verified" / Md5Hex(item.scriptmd5()) / "who.sh";
  EXPECT_EQ(test_support::ReadFile(copy), script);
  EXPECT_EQ(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(Failures(item), 0);
}

// Output of more samples than a run may give is a failed run: nothing is sent, the parse
// stops at the limit, and the memory the output took comes back afterwards.
TEST_F(PluginRunTest, TooManySamplesFailTheRunWithinBoundedMemory) {
  auto rss_kib = [](const char* key) {
    const std::string status = test_support::ReadFile("/proc/self/status");
    const size_t at = status.find(key);
    return at == std::string::npos ? int64_t{0} : std::stoll(status.substr(at + std::string(key).size()));
  };
  // 5.5 million empty objects: 16.5 MB, under the output cap.
  MonitorItem item = Item("many.sh", R"(#!/bin/sh
awk 'BEGIN { printf "["; for (i = 1; i < 5500000; i++) printf "{},"; print "{}]" }'
)",
                          0);
  runner_.PluginRun(item);  // downloads and warms up
  const int64_t failures = Failures(item);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
  const int64_t before = rss_kib("VmRSS:");
  LogCapture log;
  runner_.PluginRun(item);
  EXPECT_EQ(Failures(item) - failures, 1);
  EXPECT_TRUE(log.WaitFor("more than 10000 elements"));
  const int64_t peak = rss_kib("VmHWM:"), after = rss_kib("VmRSS:");
  std::cout << "[ figure   ] RSS before " << before << " KiB, peak " << peak << " KiB, after " << after << " KiB\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators keep freed memory
  EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
  EXPECT_LT(after - before, 16 * 1024) << "after " << after << " KiB, before " << before << " KiB";
#endif
  EXPECT_TRUE(transfer_.Received().empty());
}

// A batch larger than the transfer server takes is split and delivered, never dropped.
TEST_F(PluginRunTest, ABatchRefusedAsTooLargeIsSplitAndDelivered) {
  test_support::TransferServer::Options options;
  options.maxMessageBytes = 16 * 1024;
  test_support::TransferServer small(options);
  auto doc = test_support::SampleConfigJson();
  doc["ip"] = kIp;
  doc["transfer"]["addr"] = small.addr();
  doc["transfer"]["timeout"] = 5;
  doc["transfer"]["gray"] = "";
  doc["package"]["size"] = 1000;
  doc["Plugin"]["dir"] = Dir();
  test_support::UseConfig(doc);
  // 1,000 samples of about 100 bytes each: one batch of about 100 KB.
  MonitorItem item = Item("wide.sh", R"(#!/bin/sh
printf '['
i=0
while [ $i -lt 1000 ]; do
  [ $i -gt 0 ] && printf ','
  printf '{"Tags":"n=%06d,pad=%080d","Value":1}' $i 0
  i=$((i + 1))
done
printf ']\n'
)",
                          0);
  LogCapture log;
  runner_.PluginRun(item);
  ASSERT_TRUE(small.WaitForSamples(1001));
  std::set<std::string> tags;
  for (const auto& r : small.Received()) tags.insert(r.sample.tags().substr(0, 8));
  EXPECT_EQ(tags.size(), 1001u);  // every sample once, and the timeout point
  EXPECT_TRUE(log.WaitFor("refused a batch of 1000 samples as too large"));
  EXPECT_EQ(Failures(item), 0);
}

// A report the servers do not take is handed on (the agent spools it) rather than lost;
// delivered reports are not. Every report counts as sent.
TEST_F(PluginRunTest, AReportTheServersDoNotTakeIsHandedOnForTheSpool) {
  std::vector<std::pair<int, bool>> handed;  // (samples, gray)
  TransferPluginTransport spooling(
      client_, [&](const Batch& b, bool gray) { handed.emplace_back(b.metricvalues_size(), gray); });
  PluginRunner runner{spooling, PluginRunOptions{.clock = &clock_, .random = &random_, .stats = &stats_}};
  MonitorItem item = Item("two.sh", "#!/bin/sh\necho '[{\"Value\":1},{\"Value\":2}]'\n", 0);
  runner.PluginRun(item);
  ASSERT_TRUE(transfer_.WaitForSamples(3));
  EXPECT_TRUE(handed.empty());
  transfer_.SetFailing(true);
  runner.PluginRun(item);
  // The two samples and the run's timeout point, for the main servers.
  EXPECT_EQ(handed, (std::vector<std::pair<int, bool>>{{3, false}}));
  // Both reports count as sent by the agent (the measure its spool's re-send is paced by).
  EXPECT_EQ(spooling.Sent(), 6);
}

// A script name from the server that holds a line break cannot start a log line of its own:
// every line that names it shows it escaped.
TEST_F(PluginRunTest, AScriptNameWithALineBreakIsLoggedEscaped) {
  MonitorItem item = Item("x.sh", "#!/bin/sh\necho '[]'\n", 0);
  item.set_scriptname("nl\n[2026-01-01 00:00:00.000000] [ERROR] forged.sh");
  LogCapture log;
  runner_.PluginRun(item);
  EXPECT_EQ(Failures(item), 1);  // the server has no such script
  EXPECT_TRUE(log.WaitFor("nl\\n[2026-01-01 00:00:00.000000] [ERROR] forged.sh"));
  EXPECT_EQ(log.Count("\n[2026-01-01 00:00:00.000000] [ERROR] forged"), 0u) << log.Text();
}

TEST(PluginStatsTest, LatencyKeepsTheMaximumAndFailuresCount) {
  PluginStats stats;
  MonitorItem a;
  a.set_scriptname("a.sh,b.sh");
  stats.RecordLatency("a.sh,b.sh", 30);
  stats.RecordLatency("a.sh,b.sh", 10);
  stats.updateFailedNum(a);
  stats.updateFailedNum(a);
  EXPECT_EQ(stats.GetCurrentLatencyMap(), (PluginCountMap{{"a.sh,b.sh", 10}}));
  EXPECT_EQ(stats.GetMaxLantencyMap(), (PluginCountMap{{"a.sh,b.sh", 30}}));
  EXPECT_EQ(stats.GetFailedNumMap(), (PluginCountMap{{"a.sh,b.sh", 2}}));
}

}  // namespace
}  // namespace vigil
