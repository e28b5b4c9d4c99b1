// The heartbeat-server call pattern, against the reference heartbeat server found through
// ZooKeeper: each call's request and its lines, the connection it takes from the pool and
// gives back, the connection counter and gauge, and the failures (a zero timeout, a
// failing server, no server at all).
#include "heartbeat/heartbeat_calls.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <chrono>
#include <functional>
#include <set>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <string>

#include "hbs_test_env.h"
#include "support/log_capture.h"
#include "support/stop_logger_at_exit.h"
#include "support/wait.h"
#include "vigil3.grpc.pb.h"

namespace vigil {
namespace {

using test_support::HbsRequest;
using test_support::KlogRule;
using test_support::LogCapture;

// One call of the client, as the table of cases runs it.
struct CallCase {
  const char* name;
  // Key for server_->Received(), and it can differ from the client's method name:
  // MineKernelLogKeywords is recorded as KernelLogConf, MinePlugins as MonitorItems.
  const char* method;  // as the server records it
  const char* tag;     // "[grpc][...]"
  // Reduces each call to its status, so that methods returning an answer and ReportVersion, which
  // returns only a status, fit one table.
  std::function<absl::Status(HeartbeatClient&)> call;
  // The request line's body, given the recorded request.
  std::function<std::string(const HbsRequest&)> request_body;
  // The start of the response line's body.
  const char* response_body;
  // The failure line, up to the address.
  const char* failure_line;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

// Session id and timestamp change from call to call, so they are taken from the request the server
// recorded; the address and the count 7 are the constants the table passes.
std::string AliveBody(const HbsRequest& r) {
  return R"({"Ip":"10.1.2.3","SessionId":")" + r.sessionId + R"(","TimeStamp":)" + std::to_string(r.timeStamp) +
         R"(,"Count":7})";
}

// Two body styles are expected: JSON for the alive and kernel-log requests, field-name text for
// ReportVersion and MinePlugins. Response bodies stop before the first value that varies. Each
// failure line must end exactly where the address begins, trailing space included, because the
// tests append server_->addr() to it.
const CallCase kCalls[] = {
    {"MineHeartbeatAlive", "HeartbeatAlive", "[grpc][MineHeartbeatAlive]",
     [](HeartbeatClient& c) { return c.MineHeartbeatAlive(7, "10.1.2.3").status(); }, AliveBody,
     R"({"Ip":"10.1.2.3","Count":7,"TimeStamp":)", "[grpc][MineHeartbeatAlive]get response from hbs "},
    {"ReportVersion", "ReportVersion", "[grpc][ReportVersion]",
     [](HeartbeatClient& c) { return c.ReportVersion("10.1.2.3", "2.4.8"); },
     [](const HbsRequest& r) { return R"(Ip: "10.1.2.3" Version: "2.4.8" SessionId: ")" + r.sessionId + "\""; },
     R"(SessionId: ")", "[grpc][ReportVersion] report version to hbs "},
    {"MineKernelLogKeywords", "KernelLogConf", "[grpc][MineKernelLogKeywords]",
     [](HeartbeatClient& c) { return c.MineKernelLogKeywords("10.1.2.3").status(); },
     [](const HbsRequest& r) {
       return R"({"Ip":"10.1.2.3","SessionId":")" + r.sessionId + R"(","TimeStamp":)" + std::to_string(r.timeStamp) +
              "}";
     },
     R"({"Rules":1,"SessionId":")", "[grpc][MineKernelLogKeywords] get response from hbs "},
    {"MinePlugins", "MonitorItems", "[grpc][MinePlugins]",
     [](HeartbeatClient& c) { return c.MinePlugins("10.1.2.3").status(); },
     [](const HbsRequest& r) { return R"(Ip: "10.1.2.3" SessionId: ")" + r.sessionId + "\""; },
     R"({"Items":0,"Processes":0,"Ports":0,"SessionId":")", "[grpc][MinePlugins] sync my plugins from hbs "},
};

class HeartbeatCallTest : public test_support::HbsTestEnv, public ::testing::WithParamInterface<CallCase> {
 protected:
  // The single rule is what makes the kernel-log row's "Rules":1 true; no plugin answers are set,
  // which matches the zero counts in the MinePlugins row.
  void SetUp() override { StartAll({{"KlogConfs", {KlogRule(1, "EXT4-fs error", "ext4")}}}); }
};

TEST_P(HeartbeatCallTest, SendsANewSessionItsFieldsAndItsLinesOverOnePooledConnection) {
  const CallCase& c = GetParam();
  prometheus::Registry registry;
  auto& gauge = HbsConnCreateNums(registry);
  // The gauge is attached before the first call because that call is the one that dials; attached
  // later, it would miss the connection counted below.
  client_->SetCreateGauge(&gauge);
  LogCapture log;
  // Two rounds are the minimum that shows reuse: one has to dial, the next has to find that
  // connection back in the pool.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.call(*client_).ok());

  auto got = server_->Received(c.method);
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> sessions;
  for (const auto& r : got) {
    EXPECT_EQ(r.ip, kIp);
    EXPECT_TRUE(IsUuid4(r.sessionId)) << r.sessionId;
    EXPECT_FALSE(r.failed);
    sessions.insert(r.sessionId);
    // Copied into a std::string so that == compares the text and not two char pointers.
    const std::string method = c.method;
    if (method == "ReportVersion") {
      EXPECT_EQ(r.version, "2.4.8");
    } else if (method != "MonitorItems") {
      // Reached for HeartbeatAlive and KernelLogConf only. The manual clock is not moved in this
      // test, so both requests carry the same second.
      EXPECT_EQ(r.timeStamp, UnixSeconds(clock_));
    }
    if (method == "HeartbeatAlive") {
      EXPECT_EQ(r.count, 7);
    }
    // The expected body is built from the recorded request, which ties each log line to what was
    // really sent, session id included.
    EXPECT_TRUE(log.WaitFor(std::string(c.tag) + " request to hbs " + server_->addr() + ",body: " + c.request_body(r)))
        << log.Text();
  }
  // The set drops duplicates, so two entries mean the second call did not reuse the first one's
  // session id.
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(log.WaitFor(std::string(c.tag) + " response from hbs " + server_->addr() + ",body: " + c.response_body));
  EXPECT_TRUE(test_support::Eventually([&] { return log.Count(std::string(c.tag) + " response from hbs ") == 2; }));

  // The first call dialled, the second took the connection the first gave back.
  EXPECT_EQ(counters_.HbsCreateGrpcConnections.load(), 1);
  // Adding labels that already exist returns the existing gauge, so this reads the value the
  // client set and does not reset it.
  EXPECT_EQ(gauge.Add({{"connections", "HbsCreate"}}).Value(), 1);
  EXPECT_EQ(delivery_->hbs_pool().GetConnNums()[server_->addr()], 1);
}

TEST_P(HeartbeatCallTest, ZeroTimeoutFailsAtOnceAndKeepsTheConnection) {
  const CallCase& c = GetParam();
  // The client was built under a timeout of 5. Only the configuration is replaced here, so the
  // test also shows that a call follows the timeout in force when it is made.
  Configure(0, 60);
  LogCapture log;
  // Real time is measured, since the fixture's manual clock moves only when a test advances it.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    absl::Status st = c.call(*client_);
    EXPECT_EQ(st.code(), absl::StatusCode::kDeadlineExceeded) << st;
    EXPECT_NE(st.message().find("code = DeadlineExceeded"), absl::string_view::npos) << st;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(
      log.WaitFor(std::string(c.failure_line) + server_->addr() + " failed: rpc error: code = DeadlineExceeded"));
  EXPECT_TRUE(test_support::Eventually([&] { return log.Count(c.failure_line) == 2; }));
  // A call that failed gives a healthy connection back like any other.
  EXPECT_EQ(counters_.HbsCreateGrpcConnections.load(), 1);
  EXPECT_EQ(delivery_->hbs_pool().GetConnNums()[server_->addr()], 1);
}

TEST_P(HeartbeatCallTest, AFailingServerIsLoggedWithItsAddress) {
  const CallCase& c = GetParam();
  // The server stays up and refuses at the RPC level, so the connection itself remains usable; the
  // single dial counted at the end depends on that.
  server_->SetFailing(true);
  LogCapture log;
  absl::Status st = c.call(*client_);
  EXPECT_EQ(st.code(), absl::StatusCode::kUnavailable) << st;
  EXPECT_EQ(st.message(), "rpc error: code = Unavailable desc = heartbeat server told to fail");
  EXPECT_TRUE(log.WaitFor(std::string(c.failure_line) + server_->addr() +
                          " failed: rpc error: code = Unavailable desc = heartbeat server told to fail"));
  server_->SetFailing(false);
  EXPECT_TRUE(c.call(*client_).ok());
  EXPECT_EQ(counters_.HbsCreateGrpcConnections.load(), 1);
}

TEST_P(HeartbeatCallTest, WithoutAHeartbeatServerTheCallFailsUnderItsTagAndSendsNothing) {
  const CallCase& c = GetParam();
  server_->Stop();  // removes its registration; the name service sees the node empty
  // The name service learns of the removal asynchronously. Without this wait the call could still
  // be given the old address and fail while connecting, which is a different path from having no
  // server. A failed lookup and an empty address set both count as gone.
  ASSERT_TRUE(test_support::Eventually([&] {
    std::set<std::string> addrs;
    std::string err;
    NameContainerSource names(delivery_->names());
    return !names.AllInstances("heartbeatns", addrs, err) || addrs.empty();
  }));
  LogCapture log;
  absl::Status st = c.call(*client_);
  EXPECT_FALSE(st.ok());
  // No address is known at this point, so the line is just the tag followed by the returned status
  // message.
  EXPECT_TRUE(log.WaitFor(std::string(c.tag) + " " + std::string(st.message()))) << log.Text();
  EXPECT_EQ(counters_.HbsCreateGrpcConnections.load(), 0);
}

// The row's name becomes the test name's suffix, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Calls, HeartbeatCallTest, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// Has no SetUp that starts the server: each test calls StartAll itself, with its own answers,
// before it uses client_ or server_.
class KernelLogAnswerTest : public test_support::HbsTestEnv {};

TEST_F(KernelLogAnswerTest, RulesComeInOrderAndNoRulesAreLoggedAsNull) {
  // Ids 3 and 9 are not consecutive, so a position mistaken for an id would show.
  StartAll({{"KlogConfs", {KlogRule(3, "EXT4-fs error", "ext4"), KlogRule(9, "Out of <memory>", "oom")}}});
  LogCapture log;
  auto answer = client_->MineKernelLogKeywords(kIp);
  ASSERT_TRUE(answer.ok()) << answer.status();
  ASSERT_EQ(answer->klogconfs_size(), 2);
  EXPECT_EQ(answer->klogconfs(1).id(), 9);
  EXPECT_EQ(answer->klogconfs(1).name(), "Out of <memory>");
  EXPECT_EQ(answer->klogconfs(1).shortname(), "oom");
  EXPECT_TRUE(log.WaitFor(R"(,body: {"Rules":2,"SessionId":")" + answer->sessionid() + R"(","Items":[{"Id":3,)"));
  EXPECT_TRUE(log.WaitFor(R"({"Id":9,"Name":"Out of \u003cmemory\u003e","Content":"rule 9","ShortName":"oom"}]})"));

  // Replaces the answers of the running server, so the next fetch gets an empty list, which is
  // logged as null and not as [].
  server_->SetAnswers(nlohmann::json::object());
  answer = client_->MineKernelLogKeywords(kIp);
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->klogconfs_size(), 0);
  EXPECT_TRUE(log.WaitFor(R"(,body: {"Rules":0,"SessionId":")" + answer->sessionid() + R"(","Items":null})"));
}

// Answers of some MiB whose texts hold line ends: each answer line is one line of bounded
// length that starts with the counts, and no text of the server begins a line of its own.
TEST_F(KernelLogAnswerTest, LargeAnswersAreLoggedAsOneBoundedSummaryLine) {
  const std::string forged = "\n[2024-01-01 00:00:00.1] [ERROR] forged";
  nlohmann::json rules = nlohmann::json::array(), items = nlohmann::json::array(), ports = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) {
    // The padding alone makes 1000 x 2048 = 2,048,000 bytes of rule names, still under gRPC's
    // default 4 MiB limit for a received message.
    rules.push_back(KlogRule(i, "rule " + std::to_string(i) + forged + std::string(2048, 'x'), "r" + forged));
    items.push_back({{"Id", i}, {"ScriptName", "p" + std::to_string(i) + ".sh" + forged + std::string(1024, 'x')}});
    ports.push_back(i);
  }
  StartAll({{"KlogConfs", rules}, {"MonitorItems", items}, {"MonitorPorts", ports}});
  LogCapture log;
  auto klog = client_->MineKernelLogKeywords(kIp);
  ASSERT_TRUE(klog.ok()) << klog.status();
  ASSERT_EQ(klog->klogconfs_size(), 1000);
  auto plugins = client_->MinePlugins(kIp);
  ASSERT_TRUE(plugins.ok()) << plugins.status();
  ASSERT_EQ(plugins->monitoritems_size(), 1000);
  // The \n here is a backslash and an n, since the string is raw: the line end inside the rule's
  // name must reach the log escaped.
  ASSERT_TRUE(log.WaitFor(R"([grpc][MineKernelLogKeywords] response from hbs )" + server_->addr() +
                          R"(,body: {"Rules":1000,"SessionId":")" + klog->sessionid() +
                          R"(","Items":[{"Id":0,"Name":"rule 0\n[2024-01-01 00:00:00.1] [ERROR] forgedxxx)"));
  ASSERT_TRUE(log.WaitFor(R"([grpc][MinePlugins] response from hbs )" + server_->addr() +
                          R"(,body: {"Items":1000,"Processes":0,"Ports":1000,"SessionId":")"));
  // Taken only after both response lines were seen; an earlier snapshot could lack one and spoil
  // the count of two.
  const std::string text = log.Text();
  size_t lines = 0;
  // Walks the text line by line; a last line without a line end runs to the end of the text, and
  // at = end + 1 then stops the loop.
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    EXPECT_EQ(line.substr(0, 1), "[") << line.substr(0, 200);
    if (line.find(" response from hbs ") == std::string_view::npos) continue;
    ++lines;
    // One rule name alone has over 2048 characters, so staying below 1400 requires cutting inside
    // a text, not just dropping later items.
    EXPECT_LT(line.size(), 1400u) << line.substr(0, 200);
  }
  EXPECT_EQ(lines, 2u);
}

// The reference server's plugin answer, for the plugin sync that calls MonitorItems: every
// field of the answers file comes back.
TEST_F(KernelLogAnswerTest, TheReferenceServerAnswersMonitorItemsFromItsFile) {
  StartAll({{"MonitorItems",
             {{{"Id", 7},
               {"Frequency", 60},
               {"ScriptName", "a.sh,b.py"},
               {"ScriptMD5", "0cc175b9c0f1b6a831c399e269772661,92eb5ffee6ae2fec3ad71c777531578f"},
               {"MetricName", "app.check"},
               {"ReportType", 1},
               {"ModifyTime", 1700000000},
               {"ScriptTimeout", 10},
               {"DownloadDomainName", "http://127.0.0.1:8000/"}}}},
            {"MonitorProcesses", {{{"ProcessName", "sshd"}, {"ProcessType", 1}}}},
            {"MonitorPorts", {22, 1988}}});
  // Uses a stub on its own channel, bypassing client_ and its pool, so that the server's answer is
  // checked by itself.
  auto channel = grpc::CreateChannel(server_->addr(), grpc::InsecureChannelCredentials());
  vigil3::HeartBeater::Stub stub(channel);
  grpc::ClientContext ctx;
  // gRPC deadlines run on real time, so the system clock is used here and not the manual one.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  vigil3::MonitorItemsRequest req;
  req.set_ip(kIp);
  req.set_sessionid("s-1");
  vigil3::MonitorItemsResponse resp;
  ASSERT_TRUE(stub.MonitorItems(&ctx, req, &resp).ok());
  ASSERT_EQ(resp.monitoritems_size(), 1);
  const auto& item = resp.monitoritems(0);
  EXPECT_EQ(item.id(), 7);
  EXPECT_EQ(item.frequency(), 60);
  EXPECT_EQ(item.scriptname(), "a.sh,b.py");
  EXPECT_EQ(item.scriptmd5(), "0cc175b9c0f1b6a831c399e269772661,92eb5ffee6ae2fec3ad71c777531578f");
  EXPECT_EQ(item.metricname(), "app.check");
  EXPECT_EQ(item.reporttype(), 1);
  EXPECT_EQ(item.modifytime(), 1700000000);
  EXPECT_EQ(item.scripttimeout(), 10);
  EXPECT_EQ(item.downloaddomainname(), "http://127.0.0.1:8000/");
  ASSERT_EQ(resp.monitorprocesses_size(), 1);
  EXPECT_EQ(resp.monitorprocesses(0).processname(), "sshd");
  EXPECT_EQ(resp.monitorprocesses(0).processtype(), 1);
  EXPECT_EQ(std::vector<uint32_t>(resp.monitorports().begin(), resp.monitorports().end()),
            (std::vector<uint32_t>{22, 1988}));
  // The answer carries a UUID of the server's own; the request's "s-1" is not echoed but appears
  // in the recorded request below.
  EXPECT_TRUE(IsUuid4(resp.sessionid()));
  auto got = server_->Received("MonitorItems");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sessionId, "s-1");
}

}  // namespace
}  // namespace vigil
