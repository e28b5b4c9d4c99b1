/*
 * Runs TransferClient against local test servers and checks what arrives, what the client returns,
 * and which connections, counters and log lines are left behind. The server address comes from the
 * global configuration or, when that is empty, from the name container, so tests steer the client
 * through Configure and Register between calls. Update takes its connection from the shared pool,
 * while UpdateGary and StringUpdate leave that pool untouched. The relay calls pass on a caller's
 * batch and report twice, through a status and through a result table.
 */
#include "rpc/transfer_client.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>

#include "log/logger.h"
#include "rpc/name_container_source.h"
#include "support/log_capture.h"
#include "support/sample_config.h"
#include "support/status_macros.h"
#include "support/stop_logger_at_exit.h"
#include "support/subprocess.h"
#include "support/transfer_server.h"

namespace vigil {
namespace {

using test_support::LogCapture;
using test_support::ReceivedSample;
using test_support::TransferServer;

// The log test searches the whole captured text for this value, so it must not occur by chance in
// an address, metric or other logged text.
constexpr const char* kToken = "7392018465";

// The fixed 4 is the UUID version, and 8, 9, a or b opens the group that holds the variant bits.
// Upper-case digits do not match.
bool IsUuid4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// Samples differ in tag, value and timestamp: the third has n=2, 2.5 and 1700000002. A count of
// zero gives an empty batch, which the relay table relies on for its "bad" half.
Batch MakeBatch(int n, const std::string& metric = "sys.host.test") {
  Batch b;
  for (int i = 0; i < n; ++i) {
    auto* m = b.add_metricvalues();
    m->set_metric(metric);
    m->set_endpoint("10.9.8.7");
    m->set_tags("n=" + std::to_string(i));
    m->set_value(i + 0.5);
    m->set_timestamp(1700000000 + i);
    m->set_metrictype("gauge");
    m->set_frequency(60);
  }
  return b;
}

NameNodeContent Node(const std::string& addr) {
  NameNodeContent n;
  n.set_ip(addr.substr(0, addr.rfind(':')));
  n.set_port(static_cast<uint32_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  return n;
}

// Samples whose metric starts with invalidPrefix are counted as invalid by the server; delayMs
// holds back its answer.
TransferServer::Options Opts(std::string token, std::string invalidPrefix = "", int delayMs = 0) {
  TransferServer::Options o;
  o.token = std::move(token);
  o.invalidPrefix = std::move(invalidPrefix);
  o.delayMs = delayMs;
  return o;
}

class TransferClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(server_.addr(), 5); }
  // Replaces the global configuration. The client looks at address and timeout on each call, so a
  // test may call this again halfway through and the same client_ follows.
  void Configure(const std::string& addr, int64_t timeout) {
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = "10.9.8.7";
    doc["transfer"]["addr"] = addr;
    doc["transfer"]["timeout"] = timeout;
    doc["transfer"]["gray"] = "/vigil/gray";
    test_support::UseConfig(doc);
  }
  // Publishes servers under a short name. The full names and the records are parallel lists, so
  // entry i of one must describe the same server as entry i of the other.
  void Register(const std::string& shortName, const std::vector<std::string>& addrs) {
    std::vector<std::string> full;
    std::vector<NameNodeContent> recs;
    for (const auto& a : addrs) {
      full.push_back("/vigil/" + shortName + "/" + a);
      recs.push_back(Node(a));
    }
    names_.SetNameBatch(shortName, full, recs);
  }

  // The "bad." prefix feeds the relay tests, and the delay of 20 ms gives the latency check a
  // known lower limit. The members below are built from one another in this order and destroyed in
  // reverse, so the client goes before the pool and the names it was given.
  TransferServer server_{Opts(kToken, "bad.", 20)};
  NameContainer names_;
  NameContainerSource source_{names_};
  GrpcCache pool_{source_};
  TransferCounters counters_;
  TransferClient client_{pool_, source_, kToken, counters_};
};

TEST_F(TransferClientTest, UpdateSendsEachBatchWithANewSessionTheHostAndTheToken) {
  prometheus::Registry registry;
  auto& family = TransferConnCreateNums(registry);
  client_.SetCreateGauge(&family);
  for (int call = 0; call < 2; ++call) {
    Batch b = MakeBatch(3);
    // The same kind of batch is sent twice, three samples each, which makes the six samples
    // awaited below.
    ASSERT_OK(client_.Update(b, 0));
    EXPECT_TRUE(b.token().empty());  // the batch does not keep the token
  }
  ASSERT_TRUE(server_.WaitForSamples(6));
  auto got = server_.Received();
  std::set<std::string> sessions;
  for (const auto& r : got) {
    EXPECT_TRUE(r.tokenOk);
    EXPECT_EQ(r.ip, "10.9.8.7");
    EXPECT_TRUE(IsUuid4(r.sessionId)) << r.sessionId;
    EXPECT_EQ(r.sample.frequency(), 60);
    sessions.insert(r.sessionId);
  }
  // Six samples but two sessions: the id belongs to the call, not to the sample.
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_EQ(counters_.TransferSuccessNum.load(), 6);
  // The latency is in milliseconds and cannot be below the server's own delay of 20.
  EXPECT_GE(counters_.TransferCurrentLatency.load(), 20);
  EXPECT_GE(counters_.TransferMaxLatency.load(), counters_.TransferCurrentLatency.load());
  // The second call reused the pooled connection.
  EXPECT_EQ(counters_.TransferCreateGrpcConnections.load(), 1);
  // Adding the same labels again yields the gauge the client already set, not a new one.
  EXPECT_EQ(family.Add({{"connections", "TransferCreate"}}).Value(), 1);
  EXPECT_EQ(pool_.GetConnNums()[server_.addr()], 1);
}

// An empty batch must return before the address lookup; otherwise the missing address would turn
// it into an error.
TEST_F(TransferClientTest, EmptyBatchSucceedsWithoutAddressOrConnection) {
  Configure("", 5);  // and no "transferns" in the name container
  Batch empty;
  EXPECT_OK(client_.Update(empty, 0));
  EXPECT_TRUE(pool_.GetConnNums().empty());
}

// With no configured address the client asks for "transferns". The lookup is repeated on each
// call, so the same batch goes through once a server is registered.
TEST_F(TransferClientTest, UpdateFindsTheServerInTheNameContainer) {
  Configure("", 5);
  Batch b = MakeBatch(2);
  absl::Status st = client_.Update(b, 0);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "get transfer addr from zk failed");

  Register("transferns", {server_.addr()});
  EXPECT_OK(client_.Update(b, 0));
  EXPECT_TRUE(server_.WaitForSamples(2));
}

TEST_F(TransferClientTest, FailedCallDropsTheServersConnections) {
  Batch b = MakeBatch(2);
  ASSERT_OK(client_.Update(b, 0));
  EXPECT_EQ(pool_.GetConnNums()[server_.addr()], 1);

  server_.SetFailing(true);
  absl::Status st = client_.Update(b, 0);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("code = Unavailable"), absl::string_view::npos) << st;
  // The server's entry is gone altogether, not merely at zero.
  EXPECT_EQ(pool_.GetConnNums().count(server_.addr()), 0u);

  server_.SetFailing(false);
  EXPECT_OK(client_.Update(b, 1));
  // One connection from the first call and one dialled after the failure. The success counter
  // below is 4 because the failed call's two samples are not counted.
  EXPECT_EQ(counters_.TransferCreateGrpcConnections.load(), 2);
  EXPECT_EQ(counters_.TransferSuccessNum.load(), 4);
}

TEST_F(TransferClientTest, ZeroTimeoutFailsEveryCallAtOnce) {
  Configure(server_.addr(), 0);
  Batch b = MakeBatch(1);
  absl::Status st = client_.Update(b, 0);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.code(), absl::StatusCode::kDeadlineExceeded) << st;
  EXPECT_NE(st.message().find("DeadlineExceeded"), absl::string_view::npos) << st;
  StringMetricList values;
  // Unlike Update, StringUpdate makes its call even with an empty list, so the deadline applies
  // here too.
  st = client_.StringUpdate(values);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.code(), absl::StatusCode::kDeadlineExceeded) << st;
  EXPECT_NE(st.message().find("DeadlineExceeded"), absl::string_view::npos) << st;
  // Failed before anything was sent, not after waiting for an answer.
  EXPECT_TRUE(server_.Received().empty());
}

// The pool may hand out an idle connection to a server other than the one asked for. The batch
// then goes there, and the log must name the server really used, not the configured one.
TEST_F(TransferClientTest, AnIdleConnectionToAnotherServerIsUsedAndNamedInTheLog) {
  TransferServer other{Opts(kToken)};
  Configure(other.addr(), 5);
  Batch b = MakeBatch(1);
  ASSERT_OK(client_.Update(b, 0));  // leaves an idle connection to `other`

  Configure(server_.addr(), 5);
  // Capturing starts after the first call, so its log lines cannot satisfy the checks below.
  LogCapture log;
  b = MakeBatch(4);
  ASSERT_OK(client_.Update(b, 0));
  // One sample from the first call and four from the second.
  EXPECT_TRUE(other.WaitForSamples(5));
  EXPECT_TRUE(server_.Received().empty());
  EXPECT_TRUE(log.WaitFor("[grpc][Update] response from transfer: " + other.addr()));
  EXPECT_EQ(log.Count("request to transfer: " + server_.addr()), 0u);
}

TEST_F(TransferClientTest, GrayAndStringCallsReachTheirServers) {
  TransferServer gray{Opts(kToken)};
  Batch b = MakeBatch(3);
  absl::Status st = client_.UpdateGary(b);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "get UpdateGary addr from zk failed");

  Register("transfergray", {gray.addr()});
  ASSERT_OK(client_.UpdateGary(b));
  ASSERT_TRUE(gray.WaitForSamples(3));
  for (const auto& r : gray.Received()) EXPECT_TRUE(r.tokenOk && IsUuid4(r.sessionId) && r.ip == "10.9.8.7");

  StringMetricList values;
  auto v = std::make_unique<StringMetricValue>();
  v->set_metric("plugin.status");
  v->set_endpoint("10.9.8.7");
  v->set_value("running <ok>");
  v->set_timestamp(1700000000);
  values.push_back(std::move(v));
  // String values go to the configured transfer server, here server_, and not to the gray one.
  ASSERT_OK(client_.StringUpdate(values));
  ASSERT_TRUE(server_.WaitForSamples(1));
  auto got = server_.Received();
  EXPECT_EQ(got[0].method, "StringUpdate");
  // The angle brackets must arrive unchanged.
  EXPECT_EQ(got[0].valueText, "running <ok>");
  EXPECT_TRUE(got[0].tokenOk);
  // Neither touches the transfer pool.
  EXPECT_TRUE(pool_.GetConnNums().empty());
}

struct RelayCase {
  const char* name;
  // Samples with a valid and with an invalid metric; their sum is the "Total" of the table.
  int good, bad;
  std::string token;
  bool failing = false;
  bool noAddr = false;
  bool ok;
  ResultTable expect;  // entries that must be present with these values
  // Samples this case adds at the server, invalid ones included. A failed status does not imply
  // zero: with three invalid samples the call fails, yet all three arrive.
  size_t arrive;
};

// Cases run in order against one server and one set of counters, so the sums at the end depend on
// the whole table. A batch fails for invalid samples only when none is valid: one bad sample in
// ten is still a success.
TEST_F(TransferClientTest, RelayResultTables) {
  using T = ResultTable;
  const std::vector<RelayCase> cases = {
      {"empty", 0, 0, kToken, false, false, true,
       T{{"Total", 0}, {"Valid", 0}, {"Message", "empty point"}, {"RetCode", kRetEmptyPoint}}, 0},
      {"no address", 2, 0, kToken, false, true, false,
       T{{"Message", "get transfer addr from zk failed"}, {"RetCode", kRetNoAddr}}, 0},
      {"empty token", 2, 0, "", false, false, false,
       T{{"Message", "Third part request token is empty"}, {"RetCode", kRetEmptyToken}}, 0},
      {"server fails", 2, 0, kToken, true, false, false, T{{"RetCode", kRetCallFailed}, {"Valid", 0}}, 0},
      {"all valid", 4, 0, kToken, false, false, true, T{{"Total", 4}, {"Valid", 4}}, 4},
      {"one of ten invalid", 9, 1, kToken, false, false, true,
       T{{"Valid", 9}, {"Invalid", 1}, {"Message", "points total:10,invalid num:1"}}, 10},
      {"all invalid", 0, 3, kToken, false, false, false,
       T{{"Invalid", 3}, {"Message", "points total:3,invalid num:3"}, {"RetCode", kRetAllInvalid}}, 3},
  };
  size_t arrived = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.noAddr ? "" : server_.addr(), 5);
    server_.SetFailing(c.failing);
    Batch req = MakeBatch(c.good);
    Batch bad = MakeBatch(c.bad, "bad.metric");
    for (auto& m : *bad.mutable_metricvalues()) *req.add_metricvalues() = m;
    req.set_token(c.token);
    req.set_sessionid("caller-session");
    ResultTable table;
    absl::Status st = client_.ThirdPartUpload(req, 0, table);
    // Status and table are checked separately, because an empty batch succeeds and still carries a
    // RetCode.
    EXPECT_EQ(st.ok(), c.ok) << st;
    EXPECT_EQ(std::get<std::string>(table["SessionId"]), "caller-session");
    for (const auto& [k, v] : c.expect) EXPECT_EQ(table[k], v) << k;
    if (c.failing) {
      EXPECT_NE(std::get<std::string>(table["Message"]).find("Unavailable"), std::string::npos);
    }
    if (!c.ok && c.good + c.bad > 0) {
      EXPECT_FALSE(st.message().empty());
      // Callers may read either the status or the table, so both must give the same reason.
      EXPECT_EQ(std::string(st.message()), std::get<std::string>(table["Message"]));
    }
    arrived += c.arrive;
    ASSERT_TRUE(server_.WaitForSamples(arrived));
    // The running total goes 0, 4, 14, 17. Comparing the exact size also shows that the cases with
    // zero arrivals sent nothing.
    EXPECT_EQ(server_.Received().size(), arrived);
  }
  server_.SetFailing(false);
  // Relayed samples keep the caller's session and get the agent's address.
  for (const auto& r : server_.Received()) EXPECT_TRUE(r.sessionId == "caller-session" && r.ip == "10.9.8.7");
  // Counts samples that reached the server, valid or not, even from the call whose status was an
  // error.
  EXPECT_EQ(counters_.ThirdPartSuccessNum.load(), 4 + 10 + 3);
  // This is not a running total: calls with 1 and then 3 invalid samples leave 3.
  EXPECT_EQ(counters_.ThirdPartInvalidPoints.load(), 3);
}

// The gray relay reports differently from the plain one: without an address, status and table
// carry different messages and there is no RetCode, and the session key is spelled "SessionID".
TEST_F(TransferClientTest, GrayRelayResultTable) {
  TransferServer gray{Opts(kToken, "bad.")};
  Batch req = MakeBatch(9);
  *req.add_metricvalues() = MakeBatch(1, "bad.metric").metricvalues(0);
  req.set_token(kToken);
  ResultTable table;
  absl::Status st = client_.ThirdPartGaryUpload(req, 0, table);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "get UpdateGary addr from zk failed");
  EXPECT_EQ(table["Message"], ResultTable::mapped_type("get transfer addr from zk failed"));
  // Uses count because table["RetCode"] would itself create the entry.
  EXPECT_EQ(table.count("RetCode"), 0u);

  Register("transfergray", {gray.addr()});
  ASSERT_OK(client_.ThirdPartGaryUpload(req, 0, table));
  // The whole table is compared, so nothing from the failed call before it may remain. It shows
  // the caller's empty session, while the server gets a generated one.
  EXPECT_EQ(table, (ResultTable{{"Total", 10},
                                {"Valid", 9},
                                {"Invalid", 1},
                                {"SessionID", ""},
                                {"Message", "points total:10,invalid num:1"}}));
  ASSERT_TRUE(gray.WaitForSamples(10));
  EXPECT_TRUE(IsUuid4(gray.Received()[0].sessionId));  // an empty caller session gets a new one
  EXPECT_EQ(counters_.ThirdPartGraySuccessNum.load(), 10);
  EXPECT_EQ(counters_.ThirdPartGrayInvalidPoints.load(), 1);
}

// Makes each kind of call once, then a failing Update, since an error message is another place
// where the token could slip out.
TEST_F(TransferClientTest, TheTokenIsNeverWrittenToTheLog) {
  TransferServer gray{Opts(kToken)};
  Register("transfergray", {gray.addr()});
  LogCapture log;
  Batch b = MakeBatch(2);
  ASSERT_OK(client_.Update(b, 0));
  ASSERT_OK(client_.UpdateGary(b));
  StringMetricList none;
  ASSERT_OK(client_.StringUpdate(none));
  Batch relay = MakeBatch(2);
  relay.set_token(kToken);
  ResultTable table;
  ASSERT_OK(client_.ThirdPartUpload(relay, 0, table));
  ASSERT_OK(client_.ThirdPartGaryUpload(relay, 0, table));
  server_.SetFailing(true);
  EXPECT_FALSE(client_.Update(b, 0).ok());

  // This line belongs to the last call, so waiting for it before taking the text gives the earlier
  // lines time to be written.
  ASSERT_TRUE(log.WaitFor("[grpc][Update] sender to transfer: " + server_.addr() + " failed"));
  std::string text = log.Text();
  // Finding a request line for each call shows that the missing token is not due to an empty log.
  for (const char* line : {"[grpc][Update] request to transfer:", "[grpc][UpdateGary] request to transfer:",
                           "[grpc][StringUpdate] request to transfer:", "[grpc][ThirdPartUpdate] request to transfer:",
                           "[grpc][ThirdPartGaryUpload] request to transfer:"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

TEST_F(TransferClientTest, PooledChannelsIgnoreTheProxyAndOneCallChannelsFollowIt) {
  TransferServer gray{Opts(kToken)};
  Register("transfergray", {gray.addr()});
  // A proxy that refuses every connection.
  std::string proxy = "http://127.0.0.1:" + std::to_string(test_support::FreePort());
  ::setenv("http_proxy", proxy.c_str(), 1);
  Batch b = MakeBatch(1);
  // The pool is still empty, so this call has to dial while the proxy is set. Results are kept in
  // variables so that the environment, which the whole process shares, is restored before they are
  // checked.
  bool pooled = client_.Update(b, 0).ok();
  bool once = client_.UpdateGary(b).ok();
  ::unsetenv("http_proxy");
  EXPECT_TRUE(pooled);
  EXPECT_FALSE(once);
}

}  // namespace
}  // namespace vigil
