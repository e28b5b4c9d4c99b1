/*
 * Follows UnaryCall through its hooks against a local transfer server. A ChannelSource supplies
 * the channel: from a pool for a given address, from a pool for the heartbeat server, or dialled
 * for this one call. Then ready may refuse the call, request announces it, and response or failure
 * ends it; without a channel, no_channel runs in their place. The fixture's Call stores what the
 * hooks were given in a Seen, which the tests compare with the pool's idle connections and the
 * samples the server received.
 */
#include "rpc/unary_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include "rpc/name_container_source.h"
#include "support/sample_config.h"
#include "support/status_macros.h"
#include "support/stop_logger_at_exit.h"
#include "support/transfer_server.h"
#include "vigil3.grpc.pb.h"

namespace vigil {
namespace {

using test_support::TransferServer;
using Stub = vigil3::Transfer::Stub;

constexpr const char* kToken = "4815162342";

bool IsUuid4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// The tag lets a test mark its sample; the other values are fixed.
vigil3::TransferRequest OneSample(const std::string& tags = "n=1") {
  vigil3::TransferRequest r;
  auto* m = r.add_metricvalues();
  m->set_metric("sys.host.call");
  m->set_endpoint("10.4.4.4");
  m->set_tags(tags);
  m->set_value(1);
  m->set_timestamp(1700000000);
  return r;
}

TransferServer::Options Opts(int delayMs = 0) {
  TransferServer::Options o;
  o.token = kToken;
  o.delayMs = delayMs;
  return o;
}

// What the hooks of one call saw.
struct Seen {
  // Counts rather than flags, so a hook that ran twice for one call would show.
  int no_channel = 0, ready = 0, request = 0, response = 0, failure = 0;
  std::string addr;  // the address the last hook was given
  bool dialled = false;
  // Weak, so that this record does not keep a channel open; the tests use it to compare channels
  // across calls.
  std::weak_ptr<grpc::Channel> channel;
  std::string token_at_request;
  absl::Status failed;
};

class UnaryCallTest : public ::testing::Test {
 protected:
  // The configuration is global, so it is set again before each test.
  void SetUp() override {
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = "10.4.4.4";
    test_support::UseConfig(doc);
  }

  // A call of Transfer.Update that records what its hooks saw in `seen`.
  absl::Status Call(const ChannelSource& source, CallOptions options, vigil3::TransferRequest& req, Seen& seen,
                    absl::Status refuse = absl::OkStatus()) {
    // Fills in the fixture's token when the caller left the pointer null. It points to a member,
    // which outlives the call.
    if (!options.token) options.token = &token_;
    CallHooks hooks;
    hooks.no_channel = [&](const std::string& a, const absl::Status& st) {
      ++seen.no_channel;
      seen.addr = a;
      seen.failed = st;
    };
    // A status other than OK returned from here calls the whole thing off.
    hooks.ready = [&, refuse](const CallChannel& ch) {
      ++seen.ready;
      seen.addr = ch.addr();
      seen.dialled = ch.dialled();
      seen.channel = ch.channel();
      return refuse;
    };
    hooks.request = [&](const std::string& a) {
      ++seen.request;
      seen.addr = a;
      // Reads the caller's own message at the moment of the request, to show that the token is not
      // in it even then.
      seen.token_at_request = req.token();
    };
    hooks.response = [&](const std::string& a) {
      ++seen.response;
      seen.addr = a;
    };
    hooks.failure = [&](const std::string& a, const absl::Status& st) {
      ++seen.failure;
      seen.addr = a;
      seen.failed = st;
    };
    vigil3::TransferResponse resp;
    return UnaryCall(source, options, &Stub::Update, req, resp, hooks);
  }

  // Leaves the token pointer unset, so Call supplies it.
  static CallOptions Timeout(int64_t seconds, bool newSession = true) {
    CallOptions o;
    o.timeout_seconds = seconds;
    o.new_session = newSession;
    return o;
  }

  TransferServer server_{Opts()};
  // Has to be a member: the options hold a pointer to it, not a copy.
  const std::string token_ = kToken;
  // Names, source and pool are built on one another, so they must stay in this order.
  NameContainer names_;
  NameContainerSource source_{names_};
  GrpcCache pool_{source_};
};

// Three calls in a row share one connection. The first dials it and gives it back, so the later
// two find it idle and must see the same channel with dialled false.
TEST_F(UnaryCallTest, ADialledConnectionIsFlaggedOnceAndThenReusedFromThePool) {
  std::weak_ptr<grpc::Channel> first;
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    vigil3::TransferRequest req = OneSample();
    Seen seen;
    ASSERT_OK(Call(ChannelSource::Pooled(pool_, server_.addr()), Timeout(5), req, seen));
    EXPECT_EQ(seen.dialled, call == 0);
    EXPECT_EQ(seen.addr, server_.addr());
    EXPECT_EQ((std::vector<int>{seen.no_channel, seen.ready, seen.request, seen.response, seen.failure}),
              (std::vector<int>{0, 1, 1, 1, 0}));
    if (call == 0) first = seen.channel;
    EXPECT_EQ(seen.channel.lock(), first.lock());
    // Given back after the call: the one idle connection of the server.
    EXPECT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{server_.addr(), 1}}));
    // The token went with the call only.
    EXPECT_EQ(seen.token_at_request, "");
    EXPECT_EQ(req.token(), "");
  }
  ASSERT_TRUE(server_.WaitForSamples(3));
  for (const auto& r : server_.Received()) EXPECT_TRUE(r.tokenOk);
}

TEST_F(UnaryCallTest, EachCallGetsAFreshSessionIdWhenAsked) {
  std::set<std::string> sessions;
  for (int call = 0; call < 3; ++call) {
    vigil3::TransferRequest req = OneSample();
    req.set_sessionid("caller-session");
    Seen seen;
    ASSERT_OK(Call(ChannelSource::Pooled(pool_, server_.addr()), Timeout(5), req, seen));
    // The new id replaces the caller's in the request itself, unlike the token, which leaves no
    // trace there.
    EXPECT_TRUE(IsUuid4(req.sessionid())) << req.sessionid();
    sessions.insert(req.sessionid());
  }
  EXPECT_EQ(sessions.size(), 3u);

  vigil3::TransferRequest kept = OneSample("n=kept");
  kept.set_sessionid("caller-session");
  Seen seen;
  // With new_session false the caller's id goes out unchanged.
  ASSERT_OK(Call(ChannelSource::Pooled(pool_, server_.addr()), Timeout(5, false), kept, seen));
  ASSERT_TRUE(server_.WaitForSamples(4));
  std::set<std::string> received;
  for (const auto& r : server_.Received()) received.insert(r.sessionId);
  sessions.insert("caller-session");
  // Four samples carry four ids: the three generated ones and the caller's.
  EXPECT_EQ(received, sessions);
}

struct DeadlineCase {
  const char* name;
  int64_t timeout;
  int delayMs;  // of the server's answer
  // The call must take at least atLeast and less than below.
  std::chrono::milliseconds atLeast, below;
};

// A timeout of zero or less gives a deadline already past, which must fail at once rather than
// mean "no limit". With one second against an answer after 1.5, ending between 950 and 1450 ms
// shows that the deadline, not the answer, ended the call.
TEST_F(UnaryCallTest, TheDeadlineIsNowPlusTheTimeoutAndZeroOrLessFailsAtOnce) {
  TransferServer slow{Opts(1500)};
  const std::vector<DeadlineCase> cases = {
      {"zero", 0, 0, std::chrono::milliseconds(0), std::chrono::milliseconds(500)},
      {"negative", -3, 0, std::chrono::milliseconds(0), std::chrono::milliseconds(500)},
      {"one second, answer after 1.5", 1, 1500, std::chrono::milliseconds(950), std::chrono::milliseconds(1450)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string addr = c.delayMs ? slow.addr() : server_.addr();
    vigil3::TransferRequest req = OneSample();
    Seen seen;
    auto t0 = std::chrono::steady_clock::now();
    absl::Status st = Call(ChannelSource::Pooled(pool_, addr), Timeout(c.timeout), req, seen);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(st.code(), absl::StatusCode::kDeadlineExceeded) << st;
    EXPECT_EQ(st.message().rfind("rpc error: code = DeadlineExceeded desc = ", 0), 0u) << st;
    EXPECT_EQ(seen.failed, st);
    // Even a call whose deadline has passed runs the request hook before the failure hook.
    EXPECT_EQ((std::vector<int>{seen.request, seen.response, seen.failure}), (std::vector<int>{1, 0, 1}));
    // A failed call drops its server from the pool.
    EXPECT_EQ(pool_.GetConnNums().count(addr), 0u);
  }
  // The two calls without time to run went to server_, and neither delivered its sample.
  EXPECT_TRUE(server_.Received().empty());
}

TEST_F(UnaryCallTest, AFailedCallDropsItsServerAndClosesItsConnections) {
  // Two idle connections to the server.
  absl::StatusOr<PooledConn> a = pool_.GetOneConn(server_.addr());
  absl::StatusOr<PooledConn> b = pool_.GetOneConn(server_.addr());
  ASSERT_TRUE(a.ok() && b.ok());
  // Weak pointers let the test see the channels being closed: they expire once the pool, the last
  // holder, lets go.
  std::weak_ptr<grpc::Channel> wa = a->conn->C, wb = b->conn->C;
  // Both must be given back first. A connection still held here would not be idle and would keep
  // its channel alive.
  a->conn.Release();
  b->conn.Release();
  ASSERT_EQ(pool_.GetConnNums()[server_.addr()], 2);

  server_.SetFailing(true);
  vigil3::TransferRequest req = OneSample();
  Seen seen;
  absl::Status st = Call(ChannelSource::Pooled(pool_, server_.addr()), Timeout(5), req, seen);
  EXPECT_EQ(st.code(), absl::StatusCode::kUnavailable) << st;
  EXPECT_EQ(st.message().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << st;
  EXPECT_EQ(seen.failed, st);
  EXPECT_EQ(seen.failure, 1);
  EXPECT_FALSE(seen.dialled);  // an idle one was taken
  EXPECT_EQ(pool_.GetConnNums().count(server_.addr()), 0u);
  // The failed call used one of the two, yet both are closed: a failure counts against the server,
  // not the single connection.
  EXPECT_TRUE(wa.expired());
  EXPECT_TRUE(wb.expired());

  // The next call dials anew.
  server_.SetFailing(false);
  Seen next;
  ASSERT_OK(Call(ChannelSource::Pooled(pool_, server_.addr()), Timeout(5), req, next));
  EXPECT_TRUE(next.dialled);
  EXPECT_EQ(pool_.GetConnNums()[server_.addr()], 1);
}

// A refusal comes from the caller, not the server, so the connection stays in the pool, the
// failure hook does not run and the caller gets its own status back.
TEST_F(UnaryCallTest, ARefusedCallIsNotMadeAndItsConnectionGoesBackToThePool) {
  vigil3::TransferRequest req = OneSample();
  Seen seen;
  absl::Status st =
      Call(ChannelSource::Pooled(pool_, server_.addr()), Timeout(5), req, seen, absl::UnauthenticatedError("no token"));
  EXPECT_EQ(st, absl::UnauthenticatedError("no token"));
  EXPECT_EQ((std::vector<int>{seen.ready, seen.request, seen.response, seen.failure}), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(pool_.GetConnNums()[server_.addr()], 1);
  EXPECT_TRUE(server_.Received().empty());
}

// Covers the ways to end up without a channel. The no_channel hook gets the same status that the
// call returns, and an empty address.
TEST_F(UnaryCallTest, WithoutAChannelNothingElseHappens) {
  struct Case {
    const char* name;
    ChannelSource source;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one-call channel without address", ChannelSource::Once("", nullptr), "empty address"},
      {"pooled without address", ChannelSource::Pooled(pool_, ""), "empty address"},
      {"no heartbeat server", ChannelSource::Heartbeat(pool_), "shortname to zk node empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vigil3::TransferRequest req = OneSample();
    Seen seen;
    absl::Status st = Call(c.source, Timeout(5), req, seen);
    EXPECT_EQ(st.message(), c.message);
    EXPECT_EQ(seen.failed, st);
    EXPECT_EQ(seen.addr, "");
    EXPECT_EQ((std::vector<int>{seen.no_channel, seen.ready, seen.request, seen.response, seen.failure}),
              (std::vector<int>{1, 0, 0, 0, 0}));
    // A new session was asked for, but the id is set only once there is a channel, so the request
    // is unchanged.
    EXPECT_EQ(req.sessionid(), "");
  }
  EXPECT_TRUE(pool_.GetConnNums().empty());
}

TEST_F(UnaryCallTest, HeartbeatPoolAndOneCallChannels) {
  // A second pool over the same names, so that pool_ can be shown to stay empty throughout.
  GrpcCache hbs(source_);
  NameNodeContent node;
  node.set_ip("127.0.0.1");
  node.set_port(static_cast<uint32_t>(server_.port()));
  // The heartbeat source gets its server from this short name; no address is passed with the call.
  names_.SetNameBatch("heartbeatns", {"/vigil/heartbeat/" + server_.addr()}, {node});
  for (int call = 0; call < 2; ++call) {
    vigil3::TransferRequest req = OneSample();
    Seen seen;
    ASSERT_OK(Call(ChannelSource::Heartbeat(hbs), Timeout(5), req, seen));
    EXPECT_EQ(seen.addr, server_.addr());
    EXPECT_EQ(seen.dialled, call == 0);
  }
  EXPECT_EQ(hbs.GetConnNums(), (std::map<std::string, int64_t>{{server_.addr(), 1}}));

  // A channel of its own is dialled for every call and never pooled, also when it fails.
  for (bool failing : {false, true}) {
    server_.SetFailing(failing);
    vigil3::TransferRequest req = OneSample();
    Seen seen;
    absl::Status st = Call(ChannelSource::Once(server_.addr(), nullptr), Timeout(5), req, seen);
    EXPECT_EQ(st.ok(), !failing) << st;
    EXPECT_TRUE(seen.dialled);
    EXPECT_EQ(seen.addr, server_.addr());
  }
  EXPECT_TRUE(pool_.GetConnNums().empty());
  // The failed one-call channel went to the same server, yet the heartbeat pool keeps its
  // connection: only a pooled call drops a server.
  EXPECT_EQ(hbs.GetConnNums().size(), 1u);
  // Two heartbeat calls and the one successful call on its own channel.
  ASSERT_TRUE(server_.WaitForSamples(3));
}

}  // namespace
}  // namespace vigil
