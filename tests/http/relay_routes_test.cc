/*
 * Drives the relay listener that guests talk to, from the HTTP request through the agent's
 * heartbeat and transfer clients to reference servers, and checks both the reply and the address
 * under which each call arrived. Refused requests must leave those servers without any call. The
 * fixture serves the listener alone, while the two RelayListenerTest cases start the full
 * HttpService, once beside the API on loopback addresses and once on the guest-facing address in a
 * private network namespace.
 */
#include "http/relay_routes.h"
#include "config/runtime_config.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <memory>
#include <string>

#include "agent/relay_calls.h"
#include "heartbeat/hbs_test_env.h"
#include "http/event_listener.h"
#include "http/server.h"
#include "support/log_capture.h"
#include "support/loopback_socket.h"
#include "support/raw_http.h"
#include "support/served_listener.h"
#include "support/stop_logger_at_exit.h"
#include "support/transfer_server.h"
#include "util/task_group.h"

namespace vigil {
namespace {

using nlohmann::json;
using test_support::HbsTestEnv;
using test_support::TransferServer;

// The relay listener on a loopback port, relaying through the agent's own clients to the
// reference heartbeat and transfer servers, which the name service finds in ZooKeeper.
class RelayRoutesTest : public HbsTestEnv {
 protected:
  // The transfer server gets the ZooKeeper address and its own path there before StartAll runs.
  // The relay calls are made last because they take the delivery client and the heartbeat client
  // by dereference, so both must exist by then.
  void SetUp() override {
    TransferServer::Options to;
    to.zk = zk_->ConnectString();
    to.ns = "/hbs-test/transfer";
    transfer_ = std::make_unique<TransferServer>(to);
    // In these nested lists nlohmann::json reads pairs that start with a string as an object and
    // anything else as an array. The cron entry has no ProcessType on purpose, for the test of
    // left-out members.
    json answers = {{"KlogConfs", {test_support::KlogRule(1, "EXT4-fs error", "ext4")}},
                    {"MonitorProcesses", {{{"ProcessName", "sshd"}, {"ProcessType", 1}}, {{"ProcessName", "cron"}}}},
                    {"MonitorPorts", {22, 1988}}};
    StartAll(answers);
    HttpHooks hooks;
    hooks.relay = RelayCallsFor(delivery_->client(), *client_);
    api_ = std::make_unique<HttpApi>(hooks);
    served_ = std::make_unique<test_support::ServedListener>(api_->RelayListener());
  }

  // An empty result means that no reply came, so callers assert it before they use it.
  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", served_->port());
    c.set_read_timeout(30, 0);
    return c.Post(path.c_str(), body, "application/json");
  }
  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", served_->port());
    return c.Get(path.c_str());
  }

  // Members are destroyed in reverse order: the listener first, then the API object it serves,
  // then the transfer server.
  std::unique_ptr<TransferServer> transfer_;
  std::unique_ptr<HttpApi> api_;
  std::unique_ptr<test_support::ServedListener> served_;
};

TEST_F(RelayRoutesTest, HostAnswersThisHostsAddress) {
  auto r = Get("/host");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "\"10.1.2.3\"");
}

TEST_F(RelayRoutesTest, HeartbeatRelaysTheCountUnderTheMiniAddress) {
  // Keys match whatever their letter case.
  auto r = Post("/heartbeat", R"({"count": 42, "Ip": "192.168.101.7"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"Message":"ok","RetCode":0})");
  auto beats = server_->Received("HeartbeatAlive");
  ASSERT_EQ(beats.size(), 1u);
  // The Ip in the guest's body is not passed on; the server sees this host's address with a
  // suffix.
  EXPECT_EQ(beats[0].ip, "10.1.2.3-mini");
  EXPECT_EQ(beats[0].count, 42);
  EXPECT_TRUE(IsUuid4(beats[0].sessionId));
}

// The metric "cpu" has no dot and would be refused by /api/upload, but passes here. The suffix is
// "-minihost", unlike the "-mini" of the heartbeat and process calls.
TEST_F(RelayRoutesTest, UploadForwardsUnderTheMinihostAddressWithoutTheMetricNameRule) {
  auto r = Post("/upload", R"({"SessionId": "s-1", "Token": "0123456789", "Ip": "192.168.101.7",
      "MetricValues": [{"Metric": "cpu", "Endpoint": "mini-7", "Value": 3, "Timestamp": 1700000000}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), json::parse(R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":1})"));
  ASSERT_TRUE(transfer_->WaitForSamples(1));
  auto got = transfer_->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip, "10.1.2.3-minihost");
  EXPECT_EQ(got[0].sample.metric(), "cpu");
  EXPECT_EQ(got[0].sample.endpoint(), "mini-7");
}

TEST_F(RelayRoutesTest, UploadRefusalsSendNothing) {
  // Only the timestamp refusals raise the failure counter; bad JSON, missing names and a bad
  // endpoint leave it alone. In the last case both samples are wrong, and the code returned is
  // that of the first one, so samples are checked in list order.
  struct Case {
    const char* name;
    std::string body;
    int64_t code;
    const char* message;
    int64_t failed_counted;  // added to ThirdPartFailedNum
  } cases[] = {
      {"not json", "{", 110102, "Invalid data Format", 0},
      {"no metric", R"({"MetricValues": [{"Endpoint": "e", "Timestamp": 5}]})", 110103, "metric or endpoint is null",
       0},
      {"no endpoint", R"({"MetricValues": [{"Metric": "cpu", "Timestamp": 5}]})", 110103, "metric or endpoint is null",
       0},
      {"bar in endpoint", R"({"MetricValues": [{"Metric": "cpu", "Endpoint": "a|b", "Timestamp": 5}]})", 110110,
       "Endpoint contains invalid character, /n or |", 0},
      {"zero timestamp", R"({"MetricValues": [{"Metric": "cpu", "Endpoint": "e", "Timestamp": 0}]})", 110112,
       "timestamp invalid, less than or equal zero", 1},
      {"first failure decides",
       R"({"MetricValues": [{"Metric": "cpu", "Endpoint": "e", "Timestamp": -1}, {"Metric": "", "Endpoint": "e"}]})",
       110112, "timestamp invalid, less than or equal zero", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // PushStats() outlives a single case, so the check compares the difference and not the total.
    const int64_t before = PushStats().ThirdPartFailedNum.load();
    auto r = Post("/upload", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    json reply = json::parse(r->body);
    EXPECT_EQ(reply["RetCode"], c.code);
    EXPECT_EQ(reply["Message"], c.message);
    EXPECT_EQ(PushStats().ThirdPartFailedNum.load() - before, c.failed_counted);
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_TRUE(transfer_->Received().empty());
}

TEST_F(RelayRoutesTest, ProcessAnswersTheWatchListsWithEmptyMembersLeftOut) {
  auto r = Post("/process", R"({"Ip": "192.168.101.7", "SessionId": "x", "AgentVersion": "1.0"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Compares the exact text, so key order counts too, and cron must appear without a ProcessType
  // instead of with a zero.
  EXPECT_EQ(r->body, R"({"Message":"ok","Port":[22,1988],"Process":[{"ProcessName":"sshd","ProcessType":1},)"
                     R"({"ProcessName":"cron"}],"RetCode":0})");
  // A single MonitorItems call supplies both the port list and the process list.
  auto asked = server_->Received("MonitorItems");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].ip, "10.1.2.3-mini");
}

TEST_F(RelayRoutesTest, InvalidBodiesAreRefusedBeforeAnyCall) {
  // The heartbeat bodies probe the type of Count: text, a fraction, and 18446744073709551615,
  // which is 2^64 - 1 and does not fit a signed 64-bit integer. None of them may be rounded,
  // converted or wrapped.
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/process", "not json"},
      {"/process", "[1, 2]"},
      {"/process", R"({"AgentVersion": 5})"},
      {"/heartbeat", "not json"},
      {"/heartbeat", R"({"Count": "42"})"},
      {"/heartbeat", R"({"Count": 4.5})"},
      {"/heartbeat", R"({"Count": 18446744073709551615})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = Post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110102})");
  }
  EXPECT_TRUE(server_->Received().empty());
}

TEST_F(RelayRoutesTest, KlogAnswersTheMinihostRulesUnderDataSet) {
  // The route takes an empty body, unlike /process and /heartbeat, which refuse text that is not
  // JSON.
  auto r = Post("/klog", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  json reply = json::parse(r->body);
  EXPECT_EQ(reply["Message"], "ok");
  EXPECT_EQ(reply["RetCode"], 0);
  ASSERT_EQ(reply["DataSet"]["KlogConfs"].size(), 1u);
  EXPECT_EQ(reply["DataSet"]["KlogConfs"][0]["Name"], "EXT4-fs error");
  EXPECT_EQ(reply["DataSet"]["KlogConfs"][0]["ShortName"], "ext4");
  EXPECT_TRUE(reply["DataSet"]["SessionId"].is_string());
  auto asked = server_->Received("KernelLogConf");
  ASSERT_EQ(asked.size(), 1u);
  // The rules are asked for under the bare name "minihost", without this host's address, so the
  // request does not tell one host from another.
  EXPECT_EQ(asked[0].ip, "minihost");
}

TEST_F(RelayRoutesTest, AnUnreachableHeartbeatServerIsReportedToTheGuest) {
  server_->SetFailing(true);
  // One capture serves all the cases because each route logs its own tag, so no case can be
  // satisfied by another's line.
  test_support::LogCapture log;
  struct Case {
    const char* path;
    const char* body;
    const char* reply;
    // The expected text stops at "err:" because what follows depends on the failed call.
    const char* line;
  } cases[] = {
      {"/heartbeat", R"({"Count": 1})", R"({"Message":"Invalid data Format","RetCode":110114})",
       "[http][Heartbeat4MiniHost] Send heartbeat info failed, err:"},
      {"/process", "{}", R"({"Message":"Invalid data Format","RetCode":110114})",
       "[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err:"},
      {"/klog", "", R"({"Message":"Error data","RetCode":110101})", "[http][KLogConfMiniHost] get raw data error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.reply);
    EXPECT_TRUE(log.WaitFor(c.line));
  }
}

TEST_F(RelayRoutesTest, AdministrativeRoutesAndOversizedRequestsAreRefused) {
  for (const char* path :
       {"/debug/pprof/", "/debug/pprof/heap", "/api/reload", "/debug/zk?addr=1.2.3.4:2181", "/debug/transfer?addr=x"}) {
    SCOPED_TRACE(path);
    auto r = Get(path);
    ASSERT_TRUE(r);
    // The refusal is 403 for these paths, including those with a query string, while a route that
    // is merely not served here gets 404 below.
    EXPECT_EQ(r->status, 403);
  }
  // The reload request above was refused, so the running config must still name the test's
  // ZooKeeper.
  EXPECT_EQ(Config()->zk, zk_->ConnectString());
  // The local API's own routes are not served here.
  auto api = Get("/api/version");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);

  // A guest gets the API's bounds: 32 MiB of body, 64 KiB of head.
  struct Case {
    // Only a head is sent. The first announces 33 MiB (34603008 bytes) against the limit of
    // 33554432, so the 413 has to come from Content-Length alone, without waiting for the body.
    // The second has a 102400-byte header value against 65536.
    std::string head;
    int status;
  } cases[] = {
      {"POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(33u << 20) + "\r\n\r\n", 413},
      {"GET /host HTTP/1.1\r\nHost: h\r\nX-Fill: " + std::string(100u << 10, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    // A raw socket is used so that the head goes out exactly as written.
    int fd = test_support::ConnectLoopback(served_->port(), 10);
    ASSERT_TRUE(test_support::SendAll(fd, c.head));
    std::string pending;
    test_support::RawReply reply;
    ASSERT_TRUE(test_support::ReadReply(fd, pending, reply));
    EXPECT_EQ(reply.status, c.status);
    ::close(fd);
  }
}

// The relay listener as the API service starts it: on its own address, next to the other
// two, and a relay address this host does not own only costs its two log lines.
TEST(RelayListenerTest, ServedBesideTheApiAndABindFailureOnlyLogged) {
  auto doc = test_support::SampleConfigJson();
  doc["ip"] = "127.0.0.1";
  test_support::UseConfig(doc);
  for (const char* relay_host : {"127.0.0.2", "192.0.2.1"}) {
    SCOPED_TRACE(relay_host);
    test_support::LogCapture log;
    TaskGroup tasks;
    HttpService service(HttpHooks{}, HttpLimits{}, relay_host);
    // Start must succeed for both addresses: a relay listener that cannot bind must not take the
    // API down with it.
    ASSERT_TRUE(service.Start("127.0.0.1", 0, tasks, nullptr).ok());
    const bool owned = std::string(relay_host) == "127.0.0.2";
    if (owned) {
      // Port 0 lets the system choose a free port, so the real one has to be asked for. A result
      // of 0 means that the relay is not listening.
      ASSERT_NE(service.RelayPortForTest(), 0);
      httplib::Client c(relay_host, service.RelayPortForTest());
      auto r = c.Get("/host");
      ASSERT_TRUE(r);
      // The hooks are empty, so /host answers without them, from the ip set in the config above.
      EXPECT_EQ(r->body, "\"127.0.0.1\"");
    } else {
      EXPECT_EQ(service.RelayPortForTest(), 0);
      EXPECT_TRUE(log.WaitFor("[http][startHttp4BareMetal] http server listen 192.0.2.1:0 failed, err:"));
      EXPECT_TRUE(log.WaitFor("[http][StartHttp] listen address: 127.0.0.1:0 for BareMetal failed, err:"));
    }
    // The service is stopped before the tasks are joined, so the listeners have been told to end
    // by the time the join waits.
    service.Stop();
    tasks.StopAndJoin();
    if (owned) {
      // The log shows the requested port 0, not the one the system chose.
      EXPECT_TRUE(log.WaitFor("[http][startHttp4BareMetal] http server listen 127.0.0.2:0 succeed"));
    }
  }
}

// The real guest-facing address, in a network namespace of the test's own: a thread that
// leaves the host's network namespace has its own loopback device, which gets the address;
// sockets made on that thread (the listeners, the client) live in that namespace.
TEST(RelayListenerTest, ServesTheGuestsAddressInsideANetworkNamespace) {
  auto doc = test_support::SampleConfigJson();
  doc["ip"] = "127.0.0.1";
  test_support::UseConfig(doc);
  // Written by the thread and read only after join(), so no lock is needed.
  std::string skipped, body;
  std::thread inside([&] {
    // Needs a privilege that ordinary users often lack; the test is then skipped with the reason
    // and does not fail.
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    // Children forked from this thread share its namespace.
    if (std::system("ip link set lo up && ip addr add 192.168.101.1/32 dev lo") != 0) {
      skipped = "cannot set up the namespace's loopback device";
      return;
    }
    TaskGroup tasks;
    // No relay address is passed, so the default applies; the address added to lo above has to
    // match it, or the bind fails.
    HttpService service(HttpHooks{}, HttpLimits{});
    // Leaving early keeps body empty, so the final comparison fails and a failed start cannot pass
    // unnoticed.
    if (!service.Start("127.0.0.1", 0, tasks, nullptr).ok() || service.RelayPortForTest() == 0) return;
    httplib::Client c(kRelayHost, service.RelayPortForTest());
    if (auto r = c.Get("/host")) body = r->body;
    service.Stop();
    tasks.StopAndJoin();
  });
  inside.join();
  // GTEST_SKIP returns from the function it stands in, so it has to be here in the test body and
  // not inside the thread.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(body, "\"127.0.0.1\"");
}

}  // namespace
}  // namespace vigil
