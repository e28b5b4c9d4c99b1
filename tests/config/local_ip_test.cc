/*
 * Checks how the agent finds its own address: first from a private ListenAddress in the sshd
 * configuration, then from the local end of a TCP connection to a server in the zk list. The
 * parsing and address checks are tested on plain strings. The lookup tests first publish a record
 * with UseZk, because the server list is read from the process-wide configuration and the address
 * found is stored there. They pass a LocalIpEnv with a fixture root and, where retries are
 * expected, a sleep hook that returns at once.
 */
#include "config/local_ip.h"
#include "config/runtime_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <vector>

#include "config/global_config.h"
#include "support/log_capture.h"
#include "support/zk_server.h"

namespace vigil {
namespace {

using namespace std::chrono_literals;

const std::string kPrivateRoot = std::string(VIGIL_FIXTURES) + "/sshd/private";
const std::string kDefaultRoot = std::string(VIGIL_FIXTURES) + "/sshd/default";

// Publishes a fresh record, so an address found by an earlier test is gone. The returned pointer
// keeps the record as it was published; an address learned later appears in a new one, so tests
// read Config() instead.
ConfigPtr UseZk(const std::string& zk) {
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->zk = zk;
  ProcessConfig().Reset(cfg);
  return cfg;
}

// A loopback listener (IPv4 or IPv6) that the kernel completes connections for.
class Listener {
 public:
  explicit Listener(bool v6 = false, int backlog = 16) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // The zeroed storage leaves the port at 0, which lets the kernel pick a free one; getsockname
    // below reads it back.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // A failure is only recorded, so that the caller can choose between failing and skipping, for
    // instance on a host without IPv6.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, backlog) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

TEST(LocalIp, PrivateAddresses) {
  struct Case {
    const char* ip;
    bool priv;
  } cases[] = {
      {"10.0.0.1", true},        {"10.255.255.255", true},
      {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.15.255.255", false}, {"172.32.0.1", false},
      {"192.168.1.1", true},     {"192.169.0.1", false},
      {"192.167.1.1", false},    {"8.8.8.8", false},
      {"11.0.0.1", false},       {"127.0.0.1", false},
      {"169.254.10.1", false},   {"224.0.0.251", false},
      {"0.0.0.0", false},        {"::1", false},
      {"fe80::1", false},        {"ff02::1", false},
      {"fd00::1", false},        {"2001:db8::1", false},
      {"::ffff:10.1.2.3", true}, {"::ffff:172.20.0.1", true},
      {"::ffff:8.8.8.8", false}, {"::ffff:127.0.0.1", false},
      {"not an address", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPriviteIP(c.ip), c.priv) << c.ip;
}

TEST(LocalIp, CheckAddr) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"10.1.2.3", true},      {"192.168.0.5", true}, {"::ffff:192.168.0.5", true}, {"0.0.0.0", false},
      {"::", false},           {"", false},           {"10.1.2.3:22", false},       {"10.1.2.0/24", false},
      {"010.1.2.3", false},    {"10.1.2", false},     {" 10.1.2.3", false},         {"10.1.2.3 ", false},
      {"fe80::1%eth0", false}, {"8.8.8.8", false},    {"host.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkAddr(c.text), c.ok) << c.text;
}

TEST(LocalIp, SshdConfigLines) {
  struct Case {
    const char* text;
    const char* want;  // null: nothing found
  } cases[] = {
      {"ListenAddress 10.1.2.3", "10.1.2.3"},
      {"ListenAddress 10.1.2.3\n", "10.1.2.3"},
      {"ListenAddress 10.1.2.3\r\nPort 22\r\n", "10.1.2.3"},
      {"   ListenAddress 192.168.7.7   ", "192.168.7.7"},
      {"ListenAddress 0.0.0.0", nullptr},
      {"ListenAddress 8.8.8.8", nullptr},
      {"ListenAddress 10.1.2.3:22", nullptr},
      {"#ListenAddress 10.1.2.3", nullptr},
      {"# ListenAddress 10.1.2.3", nullptr},
      {"ListenAddress  10.1.2.3", nullptr},
      {"ListenAddress\t10.1.2.3", nullptr},
      {"\tListenAddress 10.1.2.3", nullptr},
      {"ListenAddress 10.1.2.3 extra", nullptr},
      {"listenaddress 10.1.2.3", nullptr},
      {"ListenAddress", nullptr},
      {"ListenAddress ", nullptr},
      {"", nullptr},
      {"ListenAddress 8.8.8.8\nListenAddress 192.168.0.7\nListenAddress 10.0.0.1\n", "192.168.0.7"},
  };
  for (const auto& c : cases) {
    auto got = sshListenAddr(c.text);
    if (c.want) {
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.text;
    } else {
      // The streamed dereference is evaluated only when the expectation fails, and in that case
      // the optional holds a value.
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << *got;
    }
  }
}

TEST(LocalIp, SshdConfigFiles) {
  EXPECT_EQ(getSSHAddr(kPrivateRoot).value_or("<none>"), "172.20.1.5");
  EXPECT_FALSE(getSSHAddr(kDefaultRoot).has_value());

  test_support::LogCapture log;
  const std::string missing = std::string(VIGIL_FIXTURES) + "/sshd/absent";
  // An unreadable file gives the same empty result as one without a usable address; only the log
  // line tells them apart.
  EXPECT_FALSE(getSSHAddr(missing).has_value());
  EXPECT_TRUE(log.WaitFor("[ERROR][config][getSSHAddr] read " + missing + "/etc/ssh/sshd_config failed:open " +
                          missing + "/etc/ssh/sshd_config: No such file or directory"));
}

TEST(LocalIp, SshAddressWins) {
  auto cfg = UseZk("127.0.0.1:1");
  test_support::LogCapture log;
  int dials = 0;
  LocalIpEnv env;
  env.root = kPrivateRoot;
  // The comma expression counts the call and then returns false. A lookup that went on to the
  // servers despite the sshd address would show up in dials.
  env.dial = [&](const std::string&, Duration, std::string&, std::string&) { return ++dials, false; };
  ASSERT_TRUE(InitLocalIp(true, env).ok());
  EXPECT_EQ(Config()->ip, "172.20.1.5");
  EXPECT_EQ(dials, 0);
  EXPECT_TRUE(log.WaitFor("[INFO][INFO][config][InitLocalIp] Get ssh Addr:172.20.1.5\n"));
}

// The first server refuses every attempt, the second takes the connection: the address is
// the local end of that connection.
TEST(LocalIp, ZooKeeperConnectionFallback) {
  Listener second;
  ASSERT_TRUE(second.ok());
  // Nothing listens on this port, so each attempt is refused at once instead of running into a
  // time limit.
  const int refused = test_support::UnusedLoopbackPort();
  const std::string first = "127.0.0.1:" + std::to_string(refused);
  auto cfg = UseZk(first + ",127.0.0.1:" + std::to_string(second.port()));
  std::vector<Duration> sleeps;
  LocalIpEnv env;
  env.root = kDefaultRoot;
  // Only the pause is replaced. The dial hook keeps its default, so the connections over loopback
  // are real.
  env.sleep = [&](Duration d) { sleeps.push_back(d); };

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(InitLocalIp(true, env).ok());
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(Config()->ip, "127.0.0.1");
  // Ten attempts on the first server, each followed by a pause of 6 seconds, make up the 60s named
  // in the log. The second server answers at its first attempt and adds no pause.
  EXPECT_EQ(sleeps, std::vector<Duration>(10, 6s));
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(err.find("[ERROR][config][InitLocalIp] get local addr failed dial tcp " + first +
                       ": connect: connection refused dial count: " + std::to_string(i) + "\n"),
              std::string::npos)
        << err;
  }
  EXPECT_NE(err.find("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " + first + "\n"),
            std::string::npos);
  EXPECT_NE(err.find("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"), std::string::npos) << err;
  // Standard-logger lines carry date, time and source position.
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d local_ip\.cc:\d+: \[INFO\])")));

  // The later run writes its success line to the file logger instead.
  test_support::LogCapture log;
  sleeps.clear();
  ::testing::internal::CaptureStderr();
  // The address from the first run is cleared, so the check below can pass only if the second run
  // finds it again.
  ProcessConfig().Change([](GlobalConfig& c) { c.ip = ""; });
  ASSERT_TRUE(InitLocalIp(false, env).ok());
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Config()->ip, "127.0.0.1");
  EXPECT_EQ(err.find("get local ip success"), std::string::npos);
  EXPECT_TRUE(log.WaitFor("[INFO][INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"));
}

// An IPv6 address contains colons itself, so the port has to be removed without cutting the
// address short: the result must be "::1", with no brackets or port.
TEST(LocalIp, ZooKeeperOverIpv6KeepsTheWholeAddress) {
  Listener server(true);
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback";
  auto cfg = UseZk("[::1]:" + std::to_string(server.port()));
  LocalIpEnv env;
  env.root = kDefaultRoot;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(InitLocalIp(true, env).ok());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Config()->ip, "::1");
}

TEST(LocalIp, EveryServerUnreachable) {
  UseZk("");
  std::vector<Duration> sleeps;
  LocalIpEnv env;
  env.root = kDefaultRoot;
  env.sleep = [&](Duration d) { sleeps.push_back(d); };
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(learnLocalIp(true, env).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  // An empty list is one empty entry: ten attempts on it.
  EXPECT_EQ(sleeps.size(), 10u);
  // The dial count starts at 0, so 9 belongs to the tenth and last attempt.
  EXPECT_NE(err.find("get local addr failed dial tcp: missing address dial count: 9\n"), std::string::npos) << err;
  EXPECT_NE(err.find("get local addr failed after 60s,zk= \n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList\n"), std::string::npos);

  // The caller decides what a host without an address does (the agent ends with status 1).
  ::testing::internal::CaptureStderr();
  // The same ten attempts run again, with the sleep hook still in place. The failure comes back as
  // a status, whose message lacks the prefix that the log line has.
  absl::Status st = InitLocalIp(true, env);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "get local addr failed from all zk in ZkList");
}

TEST(LocalIp, StopEndsTheRetriesAtOnce) {
  UseZk("");
  std::stop_source stop;
  LocalIpEnv env;
  env.root = kDefaultRoot;
  env.stop = stop.get_token();
  int sleeps = 0;
  env.sleep = [&](Duration) {
    // The stop is requested from inside the second pause. The loop has to notice it before another
    // attempt and pause, so the count stays at 2 instead of reaching 10.
    if (++sleeps == 2) stop.request_stop();
  };
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(learnLocalIp(true, env).has_value());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sleeps, 2);
}

TEST(LocalIp, DialErrorsAndTimeLimit) {
  std::string local, err;
  struct Case {
    std::string address;
    std::string err;
  } cases[] = {
      {"", "dial tcp: missing address"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"::1:2181", "dial tcp: address ::1:2181: too many colons in address"},
  };
  // These addresses are malformed and are refused with a reason before there is anything to
  // connect to. In "::1:2181" the port cannot be told from the address without brackets.
  for (const auto& c : cases) {
    EXPECT_FALSE(DialLocalAddr(c.address, 1s, local, err)) << c.address;
    EXPECT_EQ(err, c.err);
  }

  Listener ok;
  ASSERT_TRUE(DialLocalAddr("127.0.0.1:" + std::to_string(ok.port()), 5s, local, err)) << err;
  // Only the start is compared, because the kernel chooses the local port.
  EXPECT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;

  // A listener whose queue is full drops new handshakes: the dial waits out its limit.
  Listener full(false, 0);
  // Nothing accepts these connections, so successful dials use up the queue. The first dial to
  // fail shows that it is full and ends the loop; eight is only an upper bound.
  for (int i = 0; i < 8; ++i) {
    std::string l, e;
    if (!DialLocalAddr("127.0.0.1:" + std::to_string(full.port()), 200ms, l, e)) break;
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(DialLocalAddr("127.0.0.1:" + std::to_string(full.port()), 300ms, local, err));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err, "dial tcp 127.0.0.1:" + std::to_string(full.port()) + ": i/o timeout");
  // The lower bound shows that the dial really waited and was not refused at once, with 50ms of
  // slack below the 300ms limit. The upper bound is wide so that a busy machine does not fail the
  // test.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace vigil
