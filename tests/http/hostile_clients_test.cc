// Clients that try to hold or exhaust the local API's listener: idle connections by the
// hundred, heads and bodies trickled in a byte at a time, endless bodies in every framing,
// odd framing and pipelined requests. Each runs against a real listener on loopback and
// is bounded in count and time; a probe of "/api/version" shows that others are served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "http/event_listener.h"
#include "http/server.h"
#include "support/loopback_socket.h"
#include "support/raw_http.h"
#include "support/sample_config.h"
#include "support/served_listener.h"

namespace vigil {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using test_support::RawReply;
using test_support::RawRequest;
using test_support::ReadReply;
using test_support::SendAll;
using test_support::ServedListener;

constexpr size_t kMiB = 1u << 20;

struct Seen {
  std::atomic<int> updates{0};
  std::atomic<size_t> largest_body{0};
};

HttpHooks CountingHooks(Seen* seen) {
  HttpHooks hooks;
  hooks.update = [seen](const httplib::Request& req, httplib::Response& res) {
    seen->updates.fetch_add(1);
    size_t prev = seen->largest_body.load();
    while (req.body.size() > prev && !seen->largest_body.compare_exchange_weak(prev, req.body.size())) {
    }
    res.set_content("got " + std::to_string(req.body.size()), "text/plain");
  };
  return hooks;
}

HttpLimits HostileLimits() {
  HttpLimits limits;
  limits.max_body_bytes = 8 * kMiB;
  limits.head_timeout_seconds = 2;
  limits.body_timeout_seconds = 2;
  return limits;
}

bool Probe(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(5, 0);
  auto r = c.Get("/api/version");
  return r && r->status == 200;
}

// Whether the server has closed (or reset) the connection, without waiting.
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Whether the server closes (or resets) the connection within `limit`.
bool ClosedWithin(int fd, milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Streams `head`, then the pieces `next` yields (until it yields an empty one), then
// closes the write side; whatever the server answers is collected. Ends when the server
// closed the connection, or sent nothing and took nothing for `stall`.
struct Streamed {
  size_t sent = 0;  // bytes of body the server's socket took
  std::string received;
};
Streamed Stream(int port, const std::string& head, const std::function<std::string_view()>& next,
                milliseconds stall = milliseconds(2000)) {
  Streamed out;
  int fd = test_support::ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(SendAll(fd, head));
  SetNonBlocking(fd);
  std::string_view piece = next();
  bool write_open = true;
  auto last_progress = steady_clock::now();
  while (steady_clock::now() - last_progress < stall) {
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;  // closed or reset
      if (n > 0) out.received.append(buf, static_cast<size_t>(n));
      last_progress = steady_clock::now();
    }
    if (write_open && (p.revents & POLLOUT)) {
      if (piece.empty()) {
        ::shutdown(fd, SHUT_WR);
        write_open = false;
        continue;
      }
      ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) {
        write_open = false;  // reset: read what arrived before it
        continue;
      }
      if (n > 0) {
        out.sent += static_cast<size_t>(n);
        piece.remove_prefix(static_cast<size_t>(n));
        if (piece.empty()) piece = next();
        last_progress = steady_clock::now();
      }
    }
  }
  ::close(fd);
  return out;
}

// Yields `total` bytes in pieces of `block` from one buffer, then nothing.
std::function<std::string_view()> Endless(size_t total, const std::string& block) {
  auto left = std::make_shared<size_t>(total);
  return [left, &block]() -> std::string_view {
    if (*left == 0) return {};
    size_t n = std::min(*left, block.size());
    *left -= n;
    return std::string_view(block).substr(0, n);
  };
}

int64_t VmHwmKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override { test_support::UseConfig(test_support::SampleConfigJson()); }

  Seen seen_;
  HttpApi api_{CountingHooks(&seen_), HostileLimits()};
  ServedListener served_{api_.Listener(true)};
};

TEST_F(HostileClients, HundredsOfIdleConnectionsNeverStarveAProbe) {
  constexpr int kIdle = 300, kRounds = 20;
  std::vector<int> idle(kIdle, -1);
  int answered = 0, reconnects = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Connections the server closed (idle time, or giving way to newer ones) are opened
    // again: the pressure stays at 300.
    for (int& fd : idle) {
      if (fd >= 0 && ClosedByServer(fd)) {
        ::close(fd);
        fd = -1;
        ++reconnects;
      }
      if (fd < 0) fd = test_support::ConnectLoopback(served_.port());
    }
    const auto asked = steady_clock::now();
    answered += Probe(served_.port());
    std::this_thread::sleep_until(asked + seconds(1));
  }
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(answered, kRounds);
  EXPECT_GT(reconnects, 0) << "idle connections are not held for ever";
}

// A head or a body trickled in a byte a second meets its deadline, not only the idle
// timeout (which every byte renews).
TEST_F(HostileClients, TrickledRequestsAreClosedAtTheirDeadline) {
  struct Case {
    const char* what;
    int clients;
    std::string head;  // sent at once; the trickle follows
    int deadline_seconds;
  } cases[] = {
      {"head", 20, "", HostileLimits().head_timeout_seconds},
      {"body", 5, "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n",
       HostileLimits().body_timeout_seconds},
  };
  const std::string trickle = "GET /api/version HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  for (const auto& c : cases) {
    std::vector<int> fds;
    std::vector<steady_clock::duration> lasted(c.clients, steady_clock::duration::zero());
    const auto start = steady_clock::now();
    for (int i = 0; i < c.clients; ++i) {
      fds.push_back(test_support::ConnectLoopback(served_.port()));
      ASSERT_TRUE(SendAll(fds.back(), c.head));
    }
    int probes = 0, answered = 0;
    for (size_t sec = 0; sec < 8 && std::count(lasted.begin(), lasted.end(), steady_clock::duration::zero()); ++sec) {
      for (int tick = 0; tick < 4; ++tick) {
        for (int i = 0; i < c.clients; ++i) {
          if (lasted[i] == steady_clock::duration::zero() && ClosedByServer(fds[i])) {
            lasted[i] = steady_clock::now() - start;
          }
        }
        std::this_thread::sleep_for(milliseconds(250));
      }
      for (int i = 0; i < c.clients; ++i) {
        if (lasted[i] == steady_clock::duration::zero())
          ::send(fds[i], &trickle[sec % trickle.size()], 1, MSG_NOSIGNAL);
      }
      ++probes;
      answered += Probe(served_.port());
    }
    for (int i = 0; i < c.clients; ++i) {
      ::close(fds[i]);
      EXPECT_GE(lasted[i], seconds(c.deadline_seconds) - milliseconds(100)) << c.what << " client " << i;
      EXPECT_LE(lasted[i], seconds(c.deadline_seconds) + milliseconds(1500)) << c.what << " client " << i;
    }
    EXPECT_EQ(answered, probes) << c.what;
  }
  EXPECT_EQ(seen_.updates.load(), 0);
}

// A chunked body has no length to refuse up front: it is counted as it streams in and
// refused as soon as it passes the bound, never held beyond it.
TEST_F(HostileClients, AnEndlessChunkedBodyIsRefusedAtTheBoundWithoutBeingHeld) {
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts VmHWM from the present size
  const int64_t hwm_before = VmHwmKb();
  ASSERT_GT(hwm_before, 0);
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  Streamed s =
      Stream(served_.port(), "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
             Endless(100 * kMiB / 0x10000 * chunk.size(), chunk));
  std::string pending = s.received;
  EXPECT_EQ(pending.rfind("HTTP/1.1 413 ", 0), 0u) << pending.substr(0, 200);
  EXPECT_NE(pending.find("\r\n\r\nrequest body too large\n"), std::string::npos);
  // The bound, what the client may send while it notices, and the sockets' buffers.
  EXPECT_LT(s.sent, 32 * kMiB);
  EXPECT_EQ(seen_.updates.load(), 0);
  const int64_t growth_kb = VmHwmKb() - hwm_before;
  EXPECT_LT(growth_kb, 64 * 1024) << "peak memory grew by " << growth_kb << " kB";
  EXPECT_TRUE(Probe(served_.port()));
}

// An HTTP/1.x request without a length has no body: what follows is not read as one, and
// a body that would end only when the client closes its side is refused.
TEST_F(HostileClients, BodiesEndedByClosingTheWriteSideAreNotRead) {
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      {"POST /api/update HTTP/1.0\r\n\r\n", 200},
      {"POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\n\r\n", 501},
  };
  const std::string block(0x10000, 'x');
  for (const auto& c : cases) {
    Streamed s = Stream(served_.port(), c.head, Endless(100 * kMiB, block));
    EXPECT_EQ(std::atoi(s.received.c_str() + 9), c.status) << c.head << s.received.substr(0, 200);
    EXPECT_LT(s.sent, 16 * kMiB) << c.head;
  }
  EXPECT_EQ(seen_.largest_body.load(), 0u);
  EXPECT_TRUE(Probe(served_.port()));
}

TEST_F(HostileClients, PipelinedRequestsAreAnsweredInOrder) {
  for (int n : {2, 3, 100}) {
    std::string requests;
    for (int i = 1; i <= n; ++i) requests += RawRequest("POST", "/api/update", std::string(i, 'x'));
    int fd = test_support::ConnectLoopback(served_.port(), 10);
    ASSERT_TRUE(SendAll(fd, requests));
    std::string pending;
    int answered = 0;
    RawReply r;
    while (answered < n && ReadReply(fd, pending, r)) {
      ++answered;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "got " + std::to_string(answered)) << "reply " << answered << " of " << n;
    }
    ::close(fd);
    EXPECT_EQ(answered, n);
  }
}

// A request whose end cannot be told is answered at once and its connection closed.
TEST_F(HostileClients, AmbiguousFramingIsRefused) {
  struct Case {
    std::string headers;
    std::string body;
    int status;
    bool closes;
  } cases[] = {
      {"Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", 400, true},
      {"Content-Length: -1\r\n", "", 400, true},
      {"Content-Length: 5x\r\n", "hello", 400, true},
      {"Content-Length: 1\r\nContent-Length: 1x\r\n", "h", 400, true},
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 400, true},
      {"Transfer-Encoding: gzip\r\n", "", 501, true},
      {"Content-Length: 99999999999999999999999\r\n", "", 413, true},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", "[]", 200, false},
  };
  for (const auto& c : cases) {
    int fd = test_support::ConnectLoopback(served_.port(), 10);
    const auto start = steady_clock::now();
    ASSERT_TRUE(SendAll(fd, "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n" + c.body));
    std::string pending;
    RawReply r;
    ASSERT_TRUE(ReadReply(fd, pending, r)) << c.headers;
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_LT(steady_clock::now() - start, seconds(2)) << c.headers;
    char ch;
    if (c.closes) {
      EXPECT_LE(::recv(fd, &ch, 1, 0), 0) << c.headers;
    }
    ::close(fd);
  }
  EXPECT_EQ(seen_.updates.load(), 1);
}

// At a bound on connections a new client takes the place of the oldest idle connection;
// when every connection is in the middle of a request, the new one is turned away.
TEST(HostileConnections, ANewClientTakesThePlaceOfTheOldestIdleConnection) {
  test_support::UseConfig(test_support::SampleConfigJson());
  struct Case {
    int total, per_address;
  } cases[] = {{8, 256}, {1024, 8}};
  for (const auto& c : cases) {
    HttpLimits limits;
    limits.max_connections = c.total;
    limits.max_connections_per_address = c.per_address;
    HttpApi api(HttpHooks{}, limits);
    ServedListener served(api.Listener(true));
    const int bound = std::min(c.total, c.per_address);
    std::vector<int> idle;
    for (int i = 0; i < bound; ++i) {
      idle.push_back(test_support::ConnectLoopback(served.port(), 5));
      std::string pending;
      RawReply r;
      ASSERT_TRUE(SendAll(idle.back(), RawRequest("GET", "/api/version")));
      ASSERT_TRUE(ReadReply(idle.back(), pending, r));  // served, now idle
    }
    EXPECT_TRUE(Probe(served.port())) << c.total << "/" << c.per_address;
    EXPECT_TRUE(ClosedWithin(idle.front(), seconds(2))) << "the oldest idle connection gave way";
    for (size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(ClosedByServer(idle[i])) << i;
    for (int fd : idle) ::close(fd);
    std::this_thread::sleep_for(milliseconds(300));  // the server has seen them go

    // Each head is taken in before the next client comes, so no busy connection is
    // mistaken for an idle one.
    std::vector<int> busy;
    for (int i = 0; i < bound; ++i) {
      busy.push_back(test_support::ConnectLoopback(served.port(), 5));
      ASSERT_TRUE(SendAll(busy.back(), "POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab"));
      std::this_thread::sleep_for(milliseconds(50));
    }
    std::this_thread::sleep_for(milliseconds(300));
    int late = test_support::ConnectLoopback(served.port(), 5);
    SendAll(late, RawRequest("GET", "/api/version"));
    EXPECT_TRUE(ClosedWithin(late, seconds(2))) << "no place for a new connection";
    ::close(late);
    for (int fd : busy) EXPECT_FALSE(ClosedByServer(fd));
    for (int fd : busy) ::close(fd);
  }
}

}  // namespace
}  // namespace vigil
