#include "discovery/zk_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "name_node.pb.h"
#include "support/log_capture.h"
#include "support/loopback_socket.h"
#include "support/tcp_proxy.h"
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

class ZkConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ZkServer();
    server_->Start();
    std::string out;
    ASSERT_EQ(
        ZkRegister({"-zk", server_->ConnectString(), "register", "/conn/svc", "10.0.0.1:8433", "10.0.0.2:8433"}, &out),
        0)
        << out;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->Running()) server_->Start();
  }
  LogCapture log_;  // keeps the file logger's lines in a directory of the test's own
  static ZkServer* server_;
};
ZkServer* ZkConnTest::server_ = nullptr;

TEST(ZkHosts, ServersWithoutPortGetTheDefault) {
  EXPECT_EQ(ZkHosts("10.0.0.1,10.0.0.2:2182"), "10.0.0.1:2181,10.0.0.2:2182");
  EXPECT_EQ(ZkHosts("zk1:2181"), "zk1:2181");
  EXPECT_EQ(ZkHosts(""), "");
}

TEST(ZkStates, Names) {
  EXPECT_EQ(ZkStateName(ZkState::kHasSession), "StateHasSession");
  EXPECT_EQ(ZkStateName(ZkState::kDisconnected), "StateDisconnected");
  EXPECT_EQ(ZkStateName(ZkState::kSaslAuthenticated), "StateSaslAuthenticated");
  EXPECT_EQ(ZkStateName(ZkStateFromLibrary(12345)), "unknown state");
}

TEST_F(ZkConnTest, SharedSessionAndReads) {
  ZkConnPool pool(FastZkOptions());
  auto a = pool.GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(a.ok()) << a.status();
  auto b = pool.GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->conn, b->conn);
  EXPECT_EQ(*pool.getConnstrByConn(*a), server_->ConnectString());
  // The exact text is the key: another spelling of the same server is another session.
  auto c = pool.GetZkInstance("localhost:" + std::to_string(server_->Port()));
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_NE(a->conn, c->conn);

  auto children = a->ListChildren("/conn/svc");
  ASSERT_TRUE(children.ok()) << children.status();
  EXPECT_EQ(std::set<std::string>(children->begin(), children->end()),
            (std::set<std::string>{"10.0.0.1:8433", "10.0.0.2:8433"}));
  auto timed = a->ListChildrenWithTimeout("/conn/svc", 10s);
  ASSERT_TRUE(timed.ok()) << timed.status();
  EXPECT_EQ(*timed, *children);

  auto data = a->GetNode("/conn/svc/10.0.0.1:8433");
  ASSERT_TRUE(data.ok()) << data.status();
  vigil3::NameNodeContent rec;
  ASSERT_TRUE(rec.ParseFromString(*data));
  EXPECT_EQ(rec.ip(), "10.0.0.1");
  EXPECT_EQ(rec.port(), 8433u);
  EXPECT_EQ(*a->GetNodeWithTimeout("/conn/svc/10.0.0.1:8433", 10s), *data);

  // Errors of the library pass through unchanged; an empty path never reaches it.
  EXPECT_EQ(a->GetNode("/conn/missing").status().message(), "no node");
  EXPECT_EQ(a->ListChildrenWithTimeout("/conn/missing", 10s).status().message(), "no node");
  EXPECT_EQ(a->GetNode("no/leading/slash").status().message(), "bad arguments");
  EXPECT_EQ(a->GetNode("/conn//svc").status().message(), "bad arguments");
  EXPECT_EQ(a->GetNode("").status().message(), "Invalid Path");
  EXPECT_EQ(a->ListChildren("").status().message(), "Invalid Path");
  EXPECT_EQ(a->GetNodeWithTimeout("", 1s).status().message(), "Invalid Path");
  EXPECT_EQ(a->ListChildrenWithTimeout("", 1s).status().message(), "Invalid Path");

  EXPECT_EQ(pool.getConnstrByConn(ZkConn()).status().message(), "get connstr fail, conn is Invalid");
  EXPECT_EQ(ZkConn().GetNode("/x").status().message(), "get connstr fail, conn is Invalid");
}

TEST_F(ZkConnTest, TimedReadsGiveUpOnAHungServer) {
  ZkConnPool pool(FastZkOptions());
  auto conn = pool.GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(conn.ok()) << conn.status();
  server_->Pause();
  auto t0 = std::chrono::steady_clock::now();
  auto data = conn->GetNodeWithTimeout("/conn/svc/10.0.0.1:8433", 300ms);
  auto children = conn->ListChildrenWithTimeout("/conn/svc", 300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  server_->Resume();
  EXPECT_EQ(data.status().message(), "ZK GetNode timeout");
  EXPECT_EQ(children.status().message(), "ZK ListChildren timeout");
  // The workers still waiting did not hold the callers up.
  EXPECT_LT(took, 1500ms);
  // Once the server answers again, reads work (the pool reconnects if the session dropped).
  EXPECT_TRUE(Eventually([&] {
    auto c = pool.GetZkInstance(server_->ConnectString());
    return c.ok() && c->GetNodeWithTimeout("/conn/svc/10.0.0.1:8433", 5s).ok();
  }));
}

TEST_F(ZkConnTest, ReadsRecoverAfterTheServerRestarts) {
  ZkConnPool pool(FastZkOptions());
  auto conn = pool.GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(conn.ok()) << conn.status();
  server_->Stop();
  ASSERT_TRUE(Eventually([&] { return conn->conn->State() == ZkState::kDisconnected; }));
  EXPECT_FALSE(conn->GetNode("/conn/svc/10.0.0.1:8433").ok());
  server_->Start();
  // Reads on the disconnected session go through a usable one; while the library is still
  // in the middle of a reconnection attempt a read may fail, later ones do not.
  EXPECT_TRUE(Eventually([&] { return conn->GetNode("/conn/svc/10.0.0.1:8433").ok(); }));
  auto now = pool.GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(now.ok()) << now.status();
  auto children = now->ListChildren("/conn/svc");
  ASSERT_TRUE(children.ok()) << children.status();
  EXPECT_EQ(children->size(), 2u);
}

TEST_F(ZkConnTest, ExpiredSessionIsReplacedAndItsWatchFires) {
  // The client reaches the server through a relay, so the network between them can be cut
  // while both keep running.
  test_support::TcpProxy proxy(server_->Port());
  const std::string connstr = "127.0.0.1:" + std::to_string(proxy.Port());
  ZkConnPool pool(FastZkOptions());
  auto old = pool.GetZkInstance(connstr);
  ASSERT_TRUE(old.ok()) << old.status();
  std::shared_ptr<ZkWatch> watch;
  ASSERT_TRUE(old->ChildrenW("/conn/svc", &watch).ok());

  const int64_t id = old->conn->SessionId();
  ASSERT_TRUE(server_->HasSession(id));
  proxy.Cut();
  // Cut off for longer than its timeout, the session is ended by the server...
  ASSERT_TRUE(Eventually([&] { return !server_->HasSession(id); }, 60s));
  EXPECT_FALSE(watch->Fired());
  // ...and the client learns it when it gets through again.
  proxy.Restore();
  auto e = watch->WaitFor(60s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->err, "zk: session has been expired by the server");
  EXPECT_EQ(old->conn->State(), ZkState::kExpired);

  std::weak_ptr<ZkSession> expired = old->conn;
  auto fresh = pool.GetZkInstance(connstr);
  ASSERT_TRUE(fresh.ok()) << fresh.status();
  EXPECT_NE(fresh->conn, old->conn);
  EXPECT_EQ(fresh->conn->State(), ZkState::kHasSession);
  EXPECT_EQ(pool.getConnstrByConn(*old).status().message(), "get connstr fail, conn is Invalid");
  auto children = fresh->ListChildren("/conn/svc");
  ASSERT_TRUE(children.ok()) << children.status();
  EXPECT_EQ(children->size(), 2u);
  // The replaced session is closed once its last holder lets go.
  old = absl::StatusOr<ZkConn>();
  EXPECT_TRUE(expired.expired());
}

// A credential the tests protect nodes with, and the pool options that present it.
constexpr char kCredential[] = "conn-reader:Pw-51c0e8";
constexpr char kPassword[] = "Pw-51c0e8";

ZkOptions WithCredential(const std::string& credential) {
  ZkOptions o = FastZkOptions();
  o.auth.credential = credential;
  return o;
}

// Nodes that only kCredential may read (world:anyone has no permission).
void RegisterProtected(const ZkServer& server, const std::string& service, const std::string& instance) {
  std::string out;
  ASSERT_EQ(
      ZkRegister({"-zk", server.ConnectString(), "-acl-digest", kCredential, "register", service, instance}, &out), 0)
      << out;
  EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
}

TEST_F(ZkConnTest, ProtectedNodesAreReadWithTheRightCredentialOnly) {
  RegisterProtected(*server_, "/acl/conn/svc", "10.0.7.1:8433");
  struct Case {
    const char* what;
    std::string credential;
    bool readable;
  } cases[] = {
      {"right credential", kCredential, true},
      {"wrong password", "conn-reader:not-it", false},
      {"other user", "someone:Pw-51c0e8", false},
      {"no credential", "", false},
  };
  for (const auto& c : cases) {
    ZkConnPool pool(WithCredential(c.credential));
    auto conn = pool.GetZkInstance(server_->ConnectString());
    ASSERT_TRUE(conn.ok()) << c.what << ": " << conn.status();
    auto children = conn->ListChildren("/acl/conn/svc");
    auto timed = conn->ListChildrenWithTimeout("/acl/conn/svc", 10s);
    auto data = conn->GetNode("/acl/conn/svc/10.0.7.1:8433");
    auto timed_data = conn->GetNodeWithTimeout("/acl/conn/svc/10.0.7.1:8433", 10s);
    std::shared_ptr<ZkWatch> watch;
    auto watched = conn->ChildrenW("/acl/conn/svc", &watch);
    if (c.readable) {
      ASSERT_TRUE(children.ok()) << c.what << ": " << children.status();
      EXPECT_EQ(*children, std::vector<std::string>{"10.0.7.1:8433"});
      EXPECT_TRUE(timed.ok() && watched.ok()) << c.what;
      ASSERT_TRUE(data.ok()) << c.what << ": " << data.status();
      vigil3::NameNodeContent rec;
      ASSERT_TRUE(rec.ParseFromString(*data));
      EXPECT_EQ(rec.ip(), "10.0.7.1");
      EXPECT_TRUE(timed_data.ok()) << c.what;
      continue;
    }
    // The server's refusal comes back as the library's error, like any other.
    for (const absl::Status& st :
         {children.status(), timed.status(), data.status(), timed_data.status(), watched.status()}) {
      EXPECT_EQ(st.message(), "not authenticated") << c.what;
    }
    // A refused read is no refused credential: the session stays usable.
    EXPECT_EQ(conn->conn->State(), ZkState::kHasSession) << c.what;
  }
  EXPECT_EQ(log_.Count("refused the credential"), 0u);
  EXPECT_EQ(log_.Text().find(kPassword), std::string::npos);
}

// A credential the server does not accept at all (here: a scheme it has no provider for)
// ends the session; that is logged once for it, and the next read opens a new one.
TEST_F(ZkConnTest, ARefusedCredentialIsLoggedOncePerSession) {
  ZkOptions o = WithCredential(kCredential);
  o.auth.scheme = "no-such-scheme";
  ZkConnPool pool(o);
  const std::string line =
      "[ERROR][ZkConn] ZooKeeper refused the credential of zk.auth (session over " + server_->ConnectString() + ")";
  std::shared_ptr<ZkSession> first;
  for (int session = 1; session <= 2; ++session) {
    auto conn = pool.GetZkInstance(server_->ConnectString());
    if (conn.ok()) {
      EXPECT_NE(conn->conn, first);
      first = conn->conn;
      ASSERT_TRUE(Eventually([&] { return conn->conn->State() == ZkState::kAuthFailed; })) << session;
      EXPECT_EQ(conn->conn->Get("/conn/svc").status().message(), "invalid zhandle state");
    } else {
      // The refusal came before the opening saw the session connected.
      EXPECT_NE(conn.status().message().find("state [\"StateAuthFailed\"]"), std::string::npos) << conn.status();
    }
    ASSERT_TRUE(log_.WaitFor(line)) << session;
    ASSERT_TRUE(Eventually([&] { return log_.Count(line) == static_cast<size_t>(session); })) << log_.Text();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_.Count(line), 2u);
  EXPECT_EQ(log_.Text().find(kPassword), std::string::npos);
}

// The credential goes with the session wherever it goes: the library presents it again
// when the session reconnects, and the pool adds it to the session that replaces an
// expired one.
TEST_F(ZkConnTest, TheCredentialIsPresentedAgainOnAReestablishedSession) {
  RegisterProtected(*server_, "/acl/conn/again", "10.0.7.2:8433");
  const std::string node = "/acl/conn/again/10.0.7.2:8433";
  test_support::TcpProxy proxy(server_->Port());
  const std::string connstr = "127.0.0.1:" + std::to_string(proxy.Port());
  ZkConnPool pool(WithCredential(kCredential));
  auto old = pool.GetZkInstance(connstr);
  ASSERT_TRUE(old.ok()) << old.status();
  ASSERT_TRUE(old->GetNode(node).ok());
  const int64_t id = old->conn->SessionId();

  // A short cut: the same session comes back over a new connection.
  proxy.Cut();
  ASSERT_TRUE(Eventually([&] { return old->conn->State() != ZkState::kHasSession; }));
  proxy.Restore();
  ASSERT_TRUE(Eventually([&] { return old->conn->Get(node).ok(); }, 30s));
  EXPECT_EQ(old->conn->SessionId(), id);

  // A long one: the server ends the session, the pool opens another.
  proxy.Cut();
  ASSERT_TRUE(Eventually([&] { return !server_->HasSession(id); }, 60s));
  proxy.Restore();
  ASSERT_TRUE(Eventually([&] { return old->conn->State() == ZkState::kExpired; }, 60s));
  auto fresh = pool.GetZkInstance(connstr);
  ASSERT_TRUE(fresh.ok()) << fresh.status();
  EXPECT_NE(fresh->conn->SessionId(), id);
  auto data = fresh->GetNode(node);
  ASSERT_TRUE(data.ok()) << data.status();
  EXPECT_TRUE(fresh->ListChildrenWithTimeout("/acl/conn/again", 10s).ok());
}

TEST_F(ZkConnTest, ClosingASessionFiresItsWatches) {
  ZkConnPool pool(FastZkOptions());
  auto started = pool.initZkConn(server_->ConnectString());
  ASSERT_TRUE(started.ok()) << started.status();
  std::shared_ptr<ZkWatch> watch;
  ASSERT_TRUE(started->ChildrenW("/conn/svc", &watch).ok());
  std::weak_ptr<ZkSession> session = started->conn;
  // A newer session replaces it in the pool; with the last holder gone it is closed.
  ASSERT_TRUE(pool.initZkConn(server_->ConnectString()).ok());
  EXPECT_FALSE(session.expired());
  started = absl::StatusOr<ZkConn>();
  EXPECT_TRUE(session.expired());
  auto e = watch->WaitFor(1s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->err, "zk: zookeeper is closing");
}

TEST_F(ZkConnTest, WatchFiresOnceWhenChildrenChange) {
  ZkConnPool pool(FastZkOptions());
  auto conn = pool.GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(conn.ok()) << conn.status();
  std::string out;
  ASSERT_EQ(ZkRegister({"-zk", server_->ConnectString(), "register", "/conn/watched", "10.0.1.1:1"}, &out), 0) << out;
  std::shared_ptr<ZkWatch> watch;
  auto children = conn->ChildrenW("/conn/watched", &watch);
  ASSERT_TRUE(children.ok()) << children.status();
  EXPECT_FALSE(watch->WaitFor(200ms).has_value());
  ASSERT_EQ(ZkRegister({"-zk", server_->ConnectString(), "register", "/conn/watched", "10.0.1.2:2"}, &out), 0) << out;
  auto e = watch->WaitFor(30s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, "EventNodeChildrenChanged");
  EXPECT_EQ(e->path, "/conn/watched");
  EXPECT_EQ(e->err, "");
  EXPECT_NE(e->ToString().find("Server:127.0.0.1:" + std::to_string(server_->Port())), std::string::npos)
      << e->ToString();
}

TEST(ZkOpen, EmptyConnectionString) {
  LogCapture log;
  ZkConnPool pool(FastZkOptions());
  EXPECT_EQ(pool.GetZkInstance("").status().message(), "connection string is empty");
  EXPECT_TRUE(log.WaitFor("[ERROR]connect zk server failed:connection string is empty"));
}

TEST(ZkOpen, LibraryRefusesTheServerList) {
  LogCapture log;
  ZkConnPool pool(FastZkOptions());
  EXPECT_EQ(pool.GetZkInstance("127.0.0.1:abc").status().message(), "Invalid argument");
  EXPECT_TRUE(log.WaitFor("[ERROR]connect zk server[\"[127.0.0.1:abc]\"] failed:Invalid argument"));
}

TEST(ZkOpen, NoServerListening) {
  LogCapture log;
  ZkConnPool pool(FastZkOptions());
  int p1 = test_support::UnusedLoopbackPort(), p2 = test_support::UnusedLoopbackPort();
  std::string connstr = "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2);
  std::string list = "[127.0.0.1:" + std::to_string(p1) + " 127.0.0.1:" + std::to_string(p2) + "]";
  auto r = pool.initZkConn(connstr);
  EXPECT_EQ(r.status().message(), "connect zk server[\"" + list + "\"] failed");
  EXPECT_TRUE(log.WaitFor("[ERROR]connect zk server:[\"" + list + "\"] failed:\n"));
  EXPECT_EQ(pool.getConnstrByConn(ZkConn()).status().message(), "get connstr fail, conn is Invalid");
}

// A server that takes connections and never answers: the session stays connecting.
TEST(ZkOpen, ServerThatNeverAnswers) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = test_support::LoopbackAddress(0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);  // never accepted: the kernel completes the handshakes
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  LogCapture log;
  ZkConnPool pool(FastZkOptions());
  auto t0 = std::chrono::steady_clock::now();
  auto r = pool.GetZkInstance(server);
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(r.status().message(), "connect zk server[\"[" + server + "]\"] timeout 10s");
  EXPECT_TRUE(log.WaitFor("[ERROR]connect zk server:[\"[" + server + "]\"] timeout 10s"));
  // Ten checks, a pause before each but the last.
  EXPECT_GE(took, 9 * FastZkOptions().connecting_pause);
}

}  // namespace
}  // namespace vigil
