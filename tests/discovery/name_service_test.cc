/*
 * Runs the name service against a ZooKeeper test server and checks what ends up in the container.
 * Data starts as nodes written by ZkRegister, is read by the service over a connection pool and
 * lands in a NameContainer, which the tests inspect by short name. The tests that use the fixture
 * share one server, so each keeps to a path prefix of its own. The configuration is process-wide:
 * a test that calls InitNameService has to set it first.
 */
#include "discovery/name_service.h"
#include "config/runtime_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/log_capture.h"
#include "support/running_pool.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace vigil {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using test_support::FastZkOptions;
using test_support::LogCapture;
using test_support::ZkRegister;
using test_support::ZkServer;

// Builds a new configuration object and swaps it in whole. It stays in force after the test ends,
// so the next test that depends on it must set its own. An empty gray path leaves transfergray out
// of the name table.
void UseConfig(const std::string& zk, const std::string& hb_ns, const std::string& tr_ns, const std::string& gray) {
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->zk = zk;
  cfg->heartbeat.ns = hb_ns;
  cfg->transfer.ns = tr_ns;
  cfg->transfer.gray = gray;
  ProcessConfig().Reset(cfg);
}

// A failed lookup gives an empty set, so polling may begin before the first fill, and a comparison
// with a non-empty set fails for a missing entry too. Returning a set drops the order, because
// ZooKeeper promises none for the children of a node.
std::set<std::string> Addresses(const NameContainer& c, const std::string& short_name) {
  std::set<std::string> out;
  auto batch = c.GetNameBatch(short_name);
  if (!batch.ok()) return out;
  for (const auto& r : *batch) out.insert(r.ip() + ":" + std::to_string(r.port()));
  return out;
}

// Shares one server between its tests through a static pointer, started before the first test and
// deleted after the last. Nodes written by one test may still be there for the next, so paths must
// not overlap.
class NameServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ZkServer();
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A test that stops the server can fail an ASSERT and return before starting it again. This
    // check keeps such a failure from spreading to the tests that follow.
    if (!server_->Running()) server_->Start();
  }
  LogCapture log_;  // keeps the file logger's lines in a directory of the test's own
  // Puts the server's address in front of the arguments and hands them to ZkRegister. ASSERT_EQ
  // returns from this function only: after a failed registration the test is marked as failed, but
  // its body goes on.
  static void Register(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-zk", server_->ConnectString()};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(ZkRegister(all, &out), 0) << out;
  }
  // A service whose refresh would take an hour: whatever changes sooner came by a watch.
  static NameServiceOptions NoRefresh() {
    NameServiceOptions o;
    o.refresh_period = 1h;
    return o;
  }
  static ZkServer* server_;
};
ZkServer* NameServiceTest::server_ = nullptr;

TEST_F(NameServiceTest, FillAtStartSkipsBadChildren) {
  Register({"register", "/fill/hbs", "10.0.0.1:8433", "10.0.0.2:8433"});
  Register({"register", "/fill/transfer", "10.0.1.1:8080", "10.0.1.2:8080"});
  Register({"put", "/fill/transfer/broken", "not a record"});
  // Registering an instance and removing it again leaves a service node without children, which
  // the fetch of /fill/empty further down needs.
  Register({"register", "/fill/empty", "10.9.9.9:1"});
  Register({"unregister", "/fill/empty", "10.9.9.9:1"});
  UseConfig(server_->ConnectString(), "/fill/hbs", "/fill/transfer", "");

  LogCapture log;
  NameContainer c;
  ZkConnPool pool(FastZkOptions());
  NameService ns(c, pool, NoRefresh());
  test_support::RunningPool timers;
  // The first fill is done by the time this call returns, so the container can be checked at once,
  // without polling.
  ns.InitNameService(*timers);

  EXPECT_EQ(Addresses(c, "heartbeatns"), (std::set<std::string>{"10.0.0.1:8433", "10.0.0.2:8433"}));
  EXPECT_EQ(Addresses(c, "transferns"), (std::set<std::string>{"10.0.1.1:8080", "10.0.1.2:8080"}));
  // No gray name configured, so no entry.
  EXPECT_EQ(c.GetName("transfergray").status().message(), "shortname to zk node empty");
  ASSERT_TRUE(log.WaitFor("[ERROR]parse name node content error /fill/transfer/broken "));
  // One child that cannot be parsed costs one log line and its own record; its two siblings were
  // stored, as checked above.
  EXPECT_EQ(log.Count("parse name node content error"), 1u);
  EXPECT_TRUE(
      log.WaitFor("[INFO][NameContainer][FetchZkName] fetch name info from zk, shortname: transferns, "
                  "fullname: /fill/transfer, connstr: " +
                  server_->ConnectString()));
  EXPECT_TRUE(log.WaitFor("[DEBUG][update_names]name container info: {MapNameValues:map[heartbeatns:["));

  // A service node with no children.
  EXPECT_TRUE(ns.FetchZkName(server_->ConnectString(), "emptyns", "/fill/empty").ok());
  // The fetch succeeded and stored an empty list, hence the message about length instead of the
  // one for a name never set.
  EXPECT_EQ(c.GetName("emptyns").status().message(), "shortname length to zk node empty");
  EXPECT_EQ(c.GetNameBatch("emptyns").status().message(), "shortname length to zk node empty");

  // The time-limited reads of the refresh give the same result.
  NameContainer c2;
  // InitNameService is not called on this second service, so the direct call below is all that can
  // fill c2.
  NameService ns2(c2, pool, NoRefresh());
  EXPECT_TRUE(ns2.updateListNamesWithTimeout(server_->ConnectString(),
                                             {{"heartbeatns", "/fill/hbs"}, {"transferns", "/fill/transfer"}}, 10s)
                  .ok());
  EXPECT_EQ(Addresses(c2, "transferns"), Addresses(c, "transferns"));
  EXPECT_TRUE(log.WaitFor(
      "[ERROR][name_container][FetchZkNameWithTimeout] parse name node content error, fullNode=/fill/transfer/broken"));
}

// The re-read after a watch fires is a job of the pool: no thread waits for the watch.
TEST_F(NameServiceTest, NewChildArrivesThroughTheWatch) {
  const std::string root = "/watch";
  Register({"register", root + "/transfer", "10.0.2.1:8080"});
  UseConfig(server_->ConnectString(), root + "/hbs", root + "/transfer", "");
  LogCapture log;
  NameContainer c;
  ZkConnPool pool(FastZkOptions());
  NameService ns(c, pool, NoRefresh());
  // The pool outlives the service's Stop() and ends before the service goes.
  test_support::RunningPool timers;
  ns.InitNameService(*timers);
  ASSERT_EQ(Addresses(c, "transferns"), (std::set<std::string>{"10.0.2.1:8080"}));

  Register({"register", root + "/transfer", "10.0.2.2:8080"});
  EXPECT_TRUE(Eventually([&] { return Addresses(c, "transferns").size() == 2; }));
  EXPECT_TRUE(
      log.WaitFor("[INFO]cat watcher {Type:EventNodeChildrenChanged State:StateHasSession "
                  "Path:" +
                  root + "/transfer Err:<nil>"));

  // The re-read set the next watch: a removal shows too.
  Register({"unregister", root + "/transfer", "10.0.2.1:8080"});
  // A standard ZooKeeper watch fires once. Had the first re-read not set another, the list would
  // go on holding both addresses.
  EXPECT_TRUE(Eventually([&] { return Addresses(c, "transferns") == std::set<std::string>{"10.0.2.2:8080"}; }));

  // A changed record fires no watch: it is seen at the next refresh.
  vigil3::NameNodeContent moved;
  moved.set_ip("10.0.2.9");
  moved.set_port(9090);
  Register({"put", root + "/transfer/10.0.2.2:8080", moved.SerializeAsString()});
  // Gives an unexpected watch time to arrive; the check after it can only speak for this half
  // second.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Addresses(c, "transferns"), std::set<std::string>{"10.0.2.2:8080"});
  ASSERT_TRUE(ns.updateListNamesWithTimeout(server_->ConnectString(), {{"transferns", root + "/transfer"}}, 10s).ok());
  EXPECT_EQ(Addresses(c, "transferns"), std::set<std::string>{"10.0.2.9:9090"});
  // Stop() runs while the timers still exist. The locals then go in reverse order: timers,
  // service, connection pool, container. A job that is still finishing therefore finds the service
  // and its container alive.
  ns.Stop();
}

TEST_F(NameServiceTest, ReadsRecoverWhenTheServerComesBack) {
  Register({"register", "/restart/hbs", "10.0.3.9:8433"});
  Register({"register", "/restart/transfer", "10.0.3.1:8080"});
  UseConfig(server_->ConnectString(), "/restart/hbs", "/restart/transfer", "");
  LogCapture log;
  NameContainer c;
  ZkConnPool pool(FastZkOptions());
  NameServiceOptions o;
  // Short rounds let both the outage and the recovery show up well within the 60 s waits below.
  o.refresh_period = 300ms;
  o.request_limit = 2s;
  NameService ns(c, pool, o);
  test_support::RunningPool timers;
  ns.InitNameService(*timers);
  ASSERT_EQ(Addresses(c, "transferns"), (std::set<std::string>{"10.0.3.1:8080"}));
  // Waiting for one good round first makes sure that the outage hits the periodic refresh and not
  // the start-up fill.
  ASSERT_TRUE(log.WaitFor("[DEBUG][ns][InitNameService] ZK name service updated successfully"));

  server_->Stop();
  ASSERT_TRUE(
      log.WaitFor("[ERROR][ns][InitNameService] ZK name service update failed or timeout: connect zk server", 60s));
  // A failed refresh leaves the lists as they were.
  EXPECT_EQ(Addresses(c, "transferns"), (std::set<std::string>{"10.0.3.1:8080"}));

  server_->Start();
  Register({"register", "/restart/transfer", "10.0.3.2:8080"});
  // Two addresses are expected, so the first registration must have survived the server's restart
  // as well. Either a watch or a refresh round may bring in the new one; the test accepts both.
  EXPECT_TRUE(Eventually([&] { return Addresses(c, "transferns").size() == 2; }, 60s));
  // The first capture already holds a success line from before the outage, so waiting on it would
  // prove nothing.
  LogCapture after;
  EXPECT_TRUE(after.WaitFor("[DEBUG][ns][InitNameService] ZK name service updated successfully", 60s));
}

// A stack without a heartbeat server has no heartbeat node: the refresh must still bring
// in the transfer servers registered after the start.
TEST_F(NameServiceTest, AMissingServiceDoesNotHoldBackTheRefreshOfTheOthers) {
  UseConfig(server_->ConnectString(), "/partial/hbs", "/partial/transfer", "/partial/gray");
  LogCapture log;
  NameContainer c;
  ZkConnPool pool(FastZkOptions());
  NameServiceOptions o;
  o.refresh_period = 300ms;
  o.request_limit = 2s;
  // Each of the three nodes is still absent at the start, so further attempts in the fill would
  // only delay the test.
  o.fetch_attempts = 1;
  NameService ns(c, pool, o);
  test_support::RunningPool timers;
  ns.InitNameService(*timers);  // no node exists yet: nothing is watched
  ASSERT_FALSE(c.GetName("transferns").ok());

  Register({"register", "/partial/transfer", "10.0.5.1:8080"});
  Register({"register", "/partial/gray", "10.0.5.2:8080"});
  // No watch was set, so these addresses can arrive only through a refresh round. The heartbeat
  // node is never created: its read fails in each round and must not cut the round short.
  EXPECT_TRUE(Eventually([&] { return Addresses(c, "transferns") == std::set<std::string>{"10.0.5.1:8080"}; }));
  EXPECT_TRUE(Eventually([&] { return Addresses(c, "transfergray") == std::set<std::string>{"10.0.5.2:8080"}; }));
  EXPECT_TRUE(log.WaitFor("short name: heartbeatns"));
  // The round as a whole is still reported as failed, although two of its three names were
  // updated.
  EXPECT_TRUE(log.WaitFor("[ERROR][ns][InitNameService] ZK name service update failed or timeout: "));
}

TEST_F(NameServiceTest, RefreshRestartsAfterAnEscapedFailure) {
  Register({"register", "/recover/transfer", "10.0.4.1:8080"});
  UseConfig(server_->ConnectString(), "/recover/hbs", "/recover/transfer", "");
  LogCapture log;
  NameContainer c;
  ZkConnPool pool(FastZkOptions());
  NameServiceOptions o;
  o.refresh_period = 100ms;
  // Atomic because the rounds run on pool threads while the test thread reads the count. It is
  // declared before the service and the timers, so it outlives the jobs that use it.
  std::atomic<int> rounds{0};
  // Stands in for the real refresh round: the first call throws, later ones succeed without
  // reading ZooKeeper. New data in the container can therefore come only from a fill, which is how
  // the test recognises the restart.
  o.refresh_round = [&](const std::string&, const NameTable&, Duration) -> absl::Status {
    if (rounds.fetch_add(1) == 0) {
      // The restart builds its table from the configuration of that moment.
      UseConfig(server_->ConnectString(), "/recover/hbs", "/recover/transfer", "/recover/transfer");
      throw std::runtime_error("boom");
    }
    return absl::OkStatus();
  };
  NameService ns(c, pool, o);
  test_support::RunningPool timers;
  ns.InitNameService(*timers);
  // The gray name is absent until the first round changes the configuration. Its later presence
  // shows that the restart built its table anew.
  EXPECT_EQ(c.GetName("transfergray").status().message(), "shortname to zk node empty");
  ASSERT_TRUE(log.WaitFor("[ERROR][ns][InitNameService] restart name service after recover error:boom"));
  // A new fill, then a new refresh job that goes on with its rounds, on no thread of its
  // own.
  EXPECT_TRUE(Eventually([&] { return Addresses(c, "transfergray") == std::set<std::string>{"10.0.4.1:8080"}; }));
  // Round one throws, round two shows that a new refresh job was started, and round three shows
  // that this job repeats.
  EXPECT_TRUE(Eventually([&] { return rounds.load() >= 3; }));
  EXPECT_TRUE(Eventually([&] { return log.Count("fetch name info from zk, shortname: transferns") == 2u; }));
  EXPECT_TRUE(log.WaitFor("[DEBUG][ns][InitNameService] ZK name service updated successfully"));
  // Between rounds the pool has to be idle. A refresh loop that slept on a pool thread would keep
  // Running() above zero.
  EXPECT_TRUE(Eventually([&] { return timers->Running() == 0 && timers->Threads() <= 2; }));
}

// With ACLs on a namespace only the credential reads it. A refused read is a fetch error
// like any other: it is logged as one, and the container keeps what it had.
TEST_F(NameServiceTest, ProtectedServicesAreReadWithTheCredentialAndRefusedWithout) {
  const std::string credential = "ns-reader:Pw-0b7d24";
  const std::string password = "Pw-0b7d24";
  const std::string service = "/acl/ns/transfer";
  Register({"-acl-digest", credential, "register", service, "10.0.6.1:8080"});
  NameNodeContent earlier;
  earlier.set_ip("10.0.6.9");
  earlier.set_port(1);
  struct Case {
    const char* what;
    std::string credential;
    // Selects which of the two groups of expectations applies to the case.
    bool readable;
  } cases[] = {
      {"right credential", credential, true},
      {"wrong password", "ns-reader:Pw-wrong", false},
      {"no credential", "", false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    NameContainer container;
    container.SetNameBatch("transferns", {service + "/earlier"}, {earlier});
    ZkOptions zk = FastZkOptions();
    zk.auth.credential = c.credential;
    // Each case gets its own pool, because a session authenticated for the first case could
    // otherwise serve the reads that have to be refused.
    ZkConnPool pool(zk);
    NameService ns(container, pool, NoRefresh());
    // Both read paths are tried, the plain fetch and the time-limited one, since each has its own
    // error line in the log.
    absl::Status watched = ns.FetchZkName(server_->ConnectString(), "transferns", service);
    absl::Status timed = ns.updateListNamesWithTimeout(server_->ConnectString(), {{"transferns", service}}, 10s);
    if (c.readable) {
      EXPECT_TRUE(watched.ok()) << watched;
      EXPECT_TRUE(timed.ok()) << timed;
      EXPECT_EQ(Addresses(container, "transferns"), std::set<std::string>{"10.0.6.1:8080"});
    } else {
      EXPECT_EQ(watched.message(), "not authenticated") << c.what;
      EXPECT_EQ(timed.message(), "not authenticated") << c.what;
      EXPECT_TRUE(log.WaitFor("[ERROR]get children " + service + " instance error, err :not authenticated")) << c.what;
      EXPECT_TRUE(log.WaitFor("[ERROR][name_container][FetchZkNameWithTimeout] get children " + service +
                              " instance error=not authenticated"))
          << c.what;
      EXPECT_TRUE(log.WaitFor("[ERROR][nameservice][updateNamesWithTimeout]fetch node name error: not authenticated"))
          << c.what;
      EXPECT_EQ(Addresses(container, "transferns"), std::set<std::string>{"10.0.6.9:1"}) << c.what;
    }
    ns.Stop();
    // Shows that the capture holds text before it is searched; an empty log would pass the
    // password check without testing anything.
    EXPECT_TRUE(log.WaitFor("name container info:")) << c.what;
    EXPECT_EQ(log.Text().find(password), std::string::npos) << c.what;
  }
}

TEST_F(NameServiceTest, HungServerHitsTheRequestLimit) {
  Register({"register", "/hung/transfer", "10.0.5.1:8080"});
  LogCapture log;
  NameContainer c;
  ZkConnPool pool(FastZkOptions());
  NameService ns(c, pool, NoRefresh());
  // Connects before the pause, so that the time limit is spent in ListChildren and not in opening
  // the session; the expected message names that call.
  ASSERT_TRUE(pool.GetZkInstance(server_->ConnectString()).ok());
  server_->Pause();
  auto st = ns.updateListNamesWithTimeout(server_->ConnectString(), {{"transferns", "/hung/transfer"}}, 300ms);
  // Resumed before the checks, so the shared server is answering again whatever they find.
  server_->Resume();
  EXPECT_EQ(st.message(), "ZK ListChildren timeout");
  EXPECT_TRUE(
      log.WaitFor("[ERROR][nameservice][updateNamesWithTimeout]fetch node name error: ZK ListChildren "
                  "timeout, zk server: " +
                  server_->ConnectString() + ", short name: transferns"));
  // A timed-out read creates no entry, not even an empty one: the message is that of a name never
  // set.
  EXPECT_EQ(c.GetName("transferns").status().message(), "shortname to zk node empty");
}

// Stays outside the fixture because it needs no server, just a loopback address where none
// answers.
TEST(NameServiceUnreachable, StartUpFillGivesUpAfterThreeAttempts) {
  std::string zk = "127.0.0.1:" + std::to_string(test_support::UnusedLoopbackPort());
  UseConfig(zk, "/x/hbs", "/x/transfer", "");
  LogCapture log;
  NameContainer c;
  ZkConnPool pool(FastZkOptions());
  // The number of attempts is left at its default, which the retry_times:3 line below pins to
  // three.
  NameServiceOptions o;
  o.refresh_period = 1h;
  NameService ns(c, pool, o);
  test_support::RunningPool timers;
  ns.InitNameService(*timers);
  for (const char* name : {"heartbeatns", "transferns"}) {
    EXPECT_EQ(c.GetName(name).status().message(), "shortname to zk node empty");
  }
  // Lines reach the file through the writer: wait for both.
  EXPECT_TRUE(Eventually([&] {
    // One such line per configured name: heartbeatns and transferns each use up their own three
    // attempts, which makes two. The gray path is empty and adds none.
    return log.Count("[ERROR][update_names]fetch zkName err,  begin to retry, retry_times:3, err :connect zk server") ==
           2u;
  }));
  EXPECT_TRUE(log.WaitFor("[ERROR][update_names]fetch zkName err,  zk_servers:" + zk +
                          ", short_name:transferns, full_name:/x/transfer, err:connect zk server[\"[" + zk +
                          "]\"] failed"));
  EXPECT_TRUE(log.WaitFor("[ERROR]get zk instance error connect zk server[\"[" + zk + "]\"] failed"));
}

}  // namespace
}  // namespace vigil
