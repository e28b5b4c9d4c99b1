// The plugin list sync against the reference heartbeat server (found through ZooKeeper):
// the schedulers it starts and stops, the plugin directory it cleans, the watch lists it
// publishes, and its period. The runs themselves are recorded, not executed.
#include "plugin/plugin_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "heartbeat/hbs_test_env.h"
#include "support/log_capture.h"
#include "support/running_pool.h"
#include "support/scripted_random.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
using test_support::LogCapture;
using test_support::TempDir;

json Plugin(const std::string& names, const std::string& md5, int64_t frequency = 10) {
  return {{"Id", 1},
          {"Frequency", frequency},
          {"ScriptName", names},
          {"ScriptMD5", md5},
          {"MetricName", "m"},
          {"ReportType", 0},
          {"ScriptTimeout", 5},
          {"DownloadDomainName", "http://127.0.0.1:1/"}};
}

class PluginSyncTest : public test_support::HbsTestEnv {
 protected:
  void SetUp() override {
    StartAll();
    dir_ = base_.str() + "/plugins/";
    fs::create_directories(dir_);
    SetPluginDir(dir_);
    PluginSyncOptions o;
    o.clock = &clock_;
    o.scheduler = SchedulerEnv{&clock_, &random_, [this](const MonitorItem& item, std::stop_token) {
                                 std::lock_guard lk(mu_);
                                 ran_.push_back(item.scriptmd5());
                               }};
    o.mine = [this](const std::string& ip) { return client_->MinePlugins(ip); };
    o.lists = &lists_;
    o.out = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      out_.push_back(line);
    };
    sync_ = std::make_unique<PluginSync>(o);
  }
  void TearDown() override { sync_.reset(); }

  void SetPluginDir(const std::string& dir) {
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = kIp;
    doc["zk"] = zk_->ConnectString();
    doc["heartbeat"]["ns"] = kNs;
    doc["heartbeat"]["timeout"] = 5;
    doc["heartbeat"]["interval"] = interval_;
    doc["transfer"]["ns"] = "/hbs-test/transfer";
    doc["transfer"]["gray"] = "";
    doc["Plugin"]["dir"] = dir;
    test_support::UseConfig(doc);
  }
  std::vector<std::string> TakeOut() {
    std::lock_guard lk(mu_);
    return std::exchange(out_, {});
  }
  std::set<std::string> Keys() {
    std::set<std::string> out;
    for (const auto& [k, v] : sync_->Plugins()) out.insert(k);
    return out;
  }
  std::set<std::string> Entries() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  void Answer(const json& items) {
    json doc = {{"MonitorItems", items}};
    server_->SetAnswers(doc);
  }

  TempDir base_;
  std::string dir_;
  int64_t interval_ = 60;
  test_support::ScriptedRandom random_{{3, 4, 5, 6, 7}};
  PublishedMonitorLists lists_;
  std::mutex mu_;
  std::vector<std::string> ran_, out_;
  std::unique_ptr<PluginSync> sync_;
  std::stop_source stop_;
};

TEST_F(PluginSyncTest, AddsStopsAndReplacesPluginsByTheirDigestText) {
  LogCapture log;
  Answer({Plugin("a.sh", "d1"), Plugin("b.sh,c.sh", "d2,d3", 0), Plugin("e.sh", ""), Plugin("a2.sh", "d1")});
  ASSERT_TRUE(sync_->SyncOnce(stop_.get_token()));
  // Equal identities: the later item wins; an empty digest is never scheduled.
  EXPECT_EQ(Keys(), (std::set<std::string>{"d1", "d2,d3"}));
  EXPECT_EQ(sync_->Plugins()["d1"].scriptname(), "a2.sh");
  EXPECT_EQ(sync_->Plugins()["d2,d3"].frequency(), 60);  // 0 became 60
  EXPECT_TRUE(test_support::Eventually([&] { return sync_->LiveSchedulers() == 2; }));
  // Offsets are drawn by the schedulers' threads, in whatever order they run.
  EXPECT_TRUE(log.WaitFor("[plugins][Schedule] srcipt: a2.sh , offset:"));
  EXPECT_TRUE(log.WaitFor("[plugins][Schedule] srcipt: b.sh,c.sh , offset:"));

  // A changed frequency under the same digest is not taken over; a changed digest text
  // replaces the plugin, with a new offset.
  Answer({Plugin("a2.sh", "d1", 30), Plugin("b.sh,c.sh", "d2,d4")});
  ASSERT_TRUE(sync_->SyncOnce(stop_.get_token()));
  EXPECT_EQ(Keys(), (std::set<std::string>{"d1", "d2,d4"}));
  EXPECT_EQ(sync_->Plugins()["d1"].frequency(), 10);
  EXPECT_TRUE(test_support::Eventually([&] { return sync_->LiveSchedulers() == 2; }));
  EXPECT_TRUE(
      test_support::Eventually([&] { return log.Count("[plugins][Schedule] srcipt: b.sh,c.sh , offset:") == 2; }));
  EXPECT_EQ(log.Count("[plugins][Schedule] srcipt: a2.sh , offset:"), 1u);

  // An empty answer stops everything.
  Answer(json::array());
  ASSERT_TRUE(sync_->SyncOnce(stop_.get_token()));
  EXPECT_TRUE(Keys().empty());
  EXPECT_TRUE(test_support::Eventually([&] { return sync_->LiveSchedulers() == 0; }));
  EXPECT_TRUE(log.WaitFor("[cron][syncMinePlugins] mine plugins is null,clear all plugins"));
  // A stopped identity that comes back is a new plugin.
  Answer({Plugin("a.sh", "d1")});
  ASSERT_TRUE(sync_->SyncOnce(stop_.get_token()));
  EXPECT_EQ(Keys(), (std::set<std::string>{"d1"}));
}

// Two items that list one script name with different digests would replace each other's
// file at every run: the first listed wins and the other is refused, with one line for
// the answer however many there are.
TEST_F(PluginSyncTest, AScriptNameListedWithAnotherDigestIsRefused) {
  LogCapture log;
  Answer({Plugin("x.sh", "dA"), Plugin("x.sh", "dB"), Plugin("y.sh,x.sh", "dY,dC"), Plugin("y.sh,z.sh", "dY,dZ"),
          Plugin("w.sh", "dW")});
  ASSERT_TRUE(sync_->SyncOnce(stop_.get_token()));
  EXPECT_EQ(Keys(), (std::set<std::string>{"dA", "dY,dZ", "dW"}));
  EXPECT_TRUE(
      log.WaitFor("[cron][syncMinePlugins] 2 plugins refused: they list a script an earlier item lists with "
                  "another digest (first: x.sh)"));
  EXPECT_EQ(log.Count("plugins refused"), 1u);
  // Listed first in a later answer, the other digest wins.
  Answer({Plugin("x.sh", "dB"), Plugin("x.sh", "dA")});
  ASSERT_TRUE(sync_->SyncOnce(stop_.get_token()));
  EXPECT_EQ(Keys(), (std::set<std::string>{"dB"}));
}

// An answer of 10,000 plugins: 1,000 are taken, the rest refused with one line, and the
// schedulers share the pool's few threads instead of one thread each, also while the
// plugins run.
// gRPC's own threads are left out of the count: its event engine starts one thread per
// core of the machine at the first call, whatever the plugins do.
TEST_F(PluginSyncTest, AHugeAnswerIsCutAndItsPluginsShareAFewThreads) {
  auto threads = [] {
    static const std::set<std::string> grpc_runtime = {"event_engine", "timer_manager", "grpc_global_tim",
                                                       "default-executo", "resolver-execut"};
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && grpc_runtime.count(name) == 0) ++n;
    }
    return n;
  };
  const int before = threads();
  json items = json::array();
  for (int i = 0; i < 10000; ++i) {
    items.push_back(Plugin("p" + std::to_string(i) + ".sh", "d" + std::to_string(i), 10));
  }
  LogCapture log;
  Answer(items);
  ASSERT_TRUE(sync_->SyncOnce(stop_.get_token()));
  EXPECT_EQ(Keys().size(), 1000u);
  EXPECT_TRUE(log.WaitFor("[cron][syncMinePlugins] 9000 plugins refused: an answer may hold at most 1000"));
  // Every plugin falls due within 20 s (offsets below the 10-s frequency). Generous
  // limits: a sanitizer on a loaded machine takes its time over 1,000 runs.
  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(60)));
  clock_.Advance(seconds(20));
  EXPECT_TRUE(test_support::Eventually(
      [&] {
        std::lock_guard lk(mu_);
        return ran_.size() >= 1000;
      },
      std::chrono::seconds(120)));
  EXPECT_LT(threads(), before + 12);
  EXPECT_LT(threads(), 40);
}

TEST_F(PluginSyncTest, TheDirectoryKeepsOnlyNamesListedInSomeItem) {
  for (const char* f : {"a.sh", "ba.sh", "c.sh", "e.sh", "old.sh", "x"}) base_.Write(std::string("plugins/") + f, "");
  base_.Write("plugins/full/inside", "");
  // A download of this process in progress stays; one left by an earlier process goes.
  const std::string mine = ".c.sh.download-" + std::to_string(::getpid()) + "-7";
  base_.Write("plugins/" + mine, "");
  base_.Write("plugins/.c.sh.download-1-0", "");
  fs::create_directory(dir_ + "empty");
  auto outside = base_.Write("outside.sh", "keep me");
  fs::create_symlink(outside, dir_ + "link.sh");
  // a.sh and c.sh stay because of "ba.sh,c.sh", e.sh because of an item without digest.
  Answer({Plugin("ba.sh,c.sh", "d1,d2"), Plugin("e.sh", "")});
  ASSERT_TRUE(sync_->SyncOnce(stop_.get_token()));
  EXPECT_EQ(Entries(), (std::set<std::string>{mine, "a.sh", "ba.sh", "c.sh", "e.sh", "full"}));
  EXPECT_EQ(TakeOut(), (std::vector<std::string>{
                           "[cron][syncMinePlugins] Succeed to delete file: .c.sh.download-1-0\n",
                           "[cron][syncMinePlugins] Succeed to delete file: empty\n",
                           "[cron][syncMinePlugins] Fail to delete file: full\n",
                           "[cron][syncMinePlugins] Succeed to delete file: link.sh\n",
                           "[cron][syncMinePlugins] Succeed to delete file: old.sh\n",
                           "[cron][syncMinePlugins] Succeed to delete file: x\n",
                       }));
  EXPECT_EQ(test_support::ReadFile(outside), "keep me");  // the link went, not its target

  // No items: every entry goes.
  Answer(json::array());
  ASSERT_TRUE(sync_->SyncOnce(stop_.get_token()));
  EXPECT_EQ(Entries(), (std::set<std::string>{mine, "full"}));
  EXPECT_EQ(TakeOut().size(), 5u);
}

TEST_F(PluginSyncTest, WatchListsArePublishedWholeAndAFailedRequestChangesNothing) {
  base_.Write("plugins/old.sh", "");
  server_->SetAnswers({{"MonitorItems", {Plugin("a.sh", "d1")}},
                       {"MonitorProcesses", {{{"ProcessName", "sshd"}, {"ProcessType", 1}}}},
                       {"MonitorPorts", {22, 1988}}});
  ASSERT_TRUE(sync_->SyncOnce(stop_.get_token()));
  auto lists = lists_.Current();
  EXPECT_EQ(lists->MonitorProcesses, (std::vector<MonitorProcess>{{"sshd", 1}}));
  EXPECT_EQ(lists->Ports, (std::vector<uint32_t>{22, 1988}));

  base_.Write("plugins/old.sh", "");
  server_->SetFailing(true);
  ASSERT_TRUE(sync_->SyncOnce(stop_.get_token()));
  EXPECT_EQ(lists_.Current(), lists);
  EXPECT_EQ(Keys(), (std::set<std::string>{"d1"}));
  EXPECT_TRUE(fs::exists(dir_ + "old.sh"));

  // An empty answer publishes empty lists.
  server_->SetFailing(false);
  server_->SetAnswers(json::object());
  ASSERT_TRUE(sync_->SyncOnce(stop_.get_token()));
  EXPECT_TRUE(lists_.Current()->MonitorProcesses.empty());
  EXPECT_TRUE(lists_.Current()->Ports.empty());
}

// The sync keeps its interval, and a directory that cannot be read ends it for good.
TEST_F(PluginSyncTest, TheSyncKeepsItsIntervalAndAMissingDirectoryEndsItForGood) {
  SetPluginDir(dir_);
  Answer({});
  test_support::RunningPool timers(clock_);
  sync_->syncMinePlugins(*timers);
  for (size_t round = 1; round <= 2; ++round) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(59));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(server_->Received("MonitorItems").size(), round - 1);
    clock_.Advance(seconds(1));
    ASSERT_TRUE(server_->WaitForRequests("MonitorItems", round));
  }
  // Once the second run has returned (its request is answered before it reads the
  // directory): the third run finds the directory gone.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  (void)TakeOut();
  SetPluginDir(base_.str() + "/absent/");
  clock_.Advance(seconds(60));
  ASSERT_TRUE(server_->WaitForRequests("MonitorItems", 3));
  EXPECT_TRUE(test_support::Eventually([&] { return timers.Empty(); }));  // ended by itself
  clock_.Advance(seconds(60));
  EXPECT_FALSE(clock_.WaitForSleepers(1, std::chrono::milliseconds(200)));  // no job left to wait for
  EXPECT_EQ(server_->Received("MonitorItems").size(), 3u);
  EXPECT_EQ(TakeOut(),
            (std::vector<std::string>{"[cron][syncMinePlugins] Read dir error: " + base_.str() + "/absent/\n"}));
}

TEST_F(PluginSyncTest, TheFirstRequestLeavesOneIntervalAfterTheStart) {
  for (int64_t interval : {0, -1, 30}) {
    SCOPED_TRACE(interval);
    interval_ = interval;
    SetPluginDir(dir_);
    const size_t before = server_->Received("MonitorItems").size();
    const int64_t period = interval > 0 ? interval : 60;
    test_support::RunningPool timers(clock_);
    sync_->syncMinePlugins(*timers);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(period - 1));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(server_->Received("MonitorItems").size(), before);
    clock_.Advance(seconds(1));
    EXPECT_TRUE(server_->WaitForRequests("MonitorItems", before + 1));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(period));
    EXPECT_TRUE(server_->WaitForRequests("MonitorItems", before + 2));
  }
}

}  // namespace
}  // namespace vigil
