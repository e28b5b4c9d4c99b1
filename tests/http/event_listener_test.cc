/*
 * Drives the HTTP listener over real loopback sockets and checks replies, limits, keep-alive,
 * thread use and shutdown. The fixture runs one API behind two listeners, one created as the
 * loopback listener and one as the host listener, so a test can send the same request to both and
 * compare. The later tests build their own API because they need other limits or control Bind,
 * Serve and Stop themselves. The configuration is global to the process, so it is installed anew
 * for each test before any request is sent.
 */
#include "http/event_listener.h"
#include "config/runtime_config.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "config/global_config.h"
#include "http/server.h"
#include "support/loopback_socket.h"
#include "support/raw_http.h"
#include "support/sample_config.h"
#include "support/served_listener.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace vigil {
namespace {

using nlohmann::json;
using test_support::RawReply;
using test_support::RawRequest;
using test_support::ReadReply;
using test_support::SendAll;
using test_support::ServedListener;

// The process-cache hook keeps the pointer and reads it on each request, so the flag must outlive
// the hooks. It is atomic because the test flips it while the listener's threads may be running
// handlers.
HttpHooks TestHooks(std::atomic<bool>* fault) {
  HttpHooks hooks;
  hooks.stats = [] { return json{{"ok", 1}}; };
  hooks.disk_cache = [] { return nlohmann::ordered_json{{"sda", 1}}; };
  hooks.proc_cache = [fault]() -> nlohmann::ordered_json {
    if (fault->load()) throw std::runtime_error("broken collector");
    return nlohmann::ordered_json::array();
  };
  hooks.update = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + std::to_string(req.body.size()), "text/plain");
  };
  return hooks;
}

// Bounds low enough to be passed by tiny requests: the router test sends a body of 1025 bytes and
// a header of more than 2100.
HttpLimits SmallLimits() {
  HttpLimits limits;
  limits.max_body_bytes = 1024;
  limits.max_header_bytes = 2048;
  return limits;
}

// The API on the event listener: the loopback listener and, on another loopback port,
// a stand-in for the host-address listener.
class ListenerTest : public ::testing::Test {
 protected:
  // Runs after the fixture's members, listeners included, are constructed but before the test
  // body. Setting zk here each time keeps a test that changes it through /debug/zk from affecting
  // the next.
  void SetUp() override {
    auto doc = test_support::SampleConfigJson();
    doc["zk"] = "127.0.0.1:2181";
    test_support::UseConfig(doc);
  }

  // Opens a fresh connection for each request, so no reply depends on an earlier one. ReadReply is
  // told about HEAD because such a reply announces a Content-Length but sends no body; waiting for
  // those bytes would be wrong.
  RawReply Ask(int port, const std::string& request) {
    int fd = test_support::ConnectLoopback(port, 10);
    EXPECT_GE(fd, 0);
    RawReply reply;
    std::string pending;
    EXPECT_TRUE(SendAll(fd, request));
    EXPECT_TRUE(ReadReply(fd, pending, reply, request.rfind("HEAD ", 0) == 0)) << request;
    ::close(fd);
    return reply;
  }

  // The order of these members matters. api_ holds a pointer to fault_ and the listeners come from
  // api_; destruction runs in reverse, so the listeners go first and the flag last.
  std::atomic<bool> fault_{false};
  HttpApi api_{TestHooks(&fault_), SmallLimits()};
  ServedListener loop_{api_.Listener(true)};
  ServedListener host_{api_.Listener(false)};
};

TEST_F(ListenerTest, RoutesRepliesAndErrorsAsTheRouterGivesThem) {
  struct Case {
    std::string request;
    int status;
    std::string body;  // "*": any
    std::string content_type;
  } cases[] = {
      {RawRequest("GET", "/api/version"), 200, "*", "application/json; charset=utf-8"},
      {RawRequest("GET", "/api/cache?type=disk"), 200, R"({"sda":1})", "application/json; charset=utf-8"},
      {RawRequest("GET", "/api/cache?type=mem&x"), 200, "\"No this Map\"", "application/json; charset=utf-8"},
      {RawRequest("POST", "/api/version"), 404, "404 page not found", "text/plain; charset=utf-8"},
      {RawRequest("GET", "/api/update"), 404, "404 page not found", "text/plain; charset=utf-8"},
      {RawRequest("GET", "/nothing"), 404, "404 page not found", "text/plain; charset=utf-8"},
      {RawRequest("BREW", "/api"), 404, "404 page not found", "text/plain; charset=utf-8"},
      {RawRequest("GET", "/api/version", "ignored"), 200, "*", "application/json; charset=utf-8"},
      {RawRequest("POST", "/api/update", "[1,2]"), 200, "got 5", "text/plain"},
      {RawRequest("POST", "/api/update", std::string(1025, 'x')), 413, "request body too large\n",
       "text/plain; charset=utf-8"},
      {RawRequest("GET", "/api/version", "", "X-Filler: " + std::string(2100, 'y') + "\r\n"), 431,
       "request headers too large\n", "text/plain; charset=utf-8"},
      {RawRequest("GET", "/api/version/"), 301, "*", "text/html; charset=utf-8"},
      {RawRequest("GET", "/debug/pprof"), 301, "*", "text/html; charset=utf-8"},
  };
  // A known path asked with the wrong method is a 404, not a 405, as POST /api/version and GET
  // /api/update show. The oversized body is 1025 bytes, one more than the limit. "[1,2]" has five
  // bytes, hence "got 5".
  for (const auto& c : cases) {
    RawReply r = Ask(loop_.port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 60);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body) << c.request.substr(0, 60);
    }
    EXPECT_EQ(r.Header("Content-Type"), c.content_type) << c.request.substr(0, 60);
  }
  // The redirects work in both directions: a surplus slash is removed from /api/version/, and the
  // missing one is added to /debug/pprof.
  EXPECT_EQ(Ask(loop_.port(), RawRequest("GET", "/api/version/")).Header("Location"), "/api/version");
  EXPECT_EQ(Ask(loop_.port(), RawRequest("GET", "/debug/pprof")).Header("Location"), "/debug/pprof/");

  // HEAD: the GET route's head, without its body.
  RawReply get = Ask(loop_.port(), RawRequest("GET", "/api/version"));
  // HEAD has to announce the length that GET would send, so the expected value is taken from the
  // real GET reply rather than written down here.
  RawReply head = Ask(loop_.port(), RawRequest("HEAD", "/api/version"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(ListenerTest, AFaultInAHandlerAnswers500AndServingGoesOn) {
  fault_ = true;
  ::testing::internal::CaptureStderr();
  // The hook throws inside the handler. The client gets only an empty 500; the exception's text
  // goes to stderr, with the path logged without its query.
  RawReply r = Ask(loop_.port(), RawRequest("GET", "/api/cache?type=proc"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(err.find("[http][recovery] handler fault on GET /api/cache: broken collector"), std::string::npos) << err;
  fault_ = false;
  // The same route answers again once the flag is cleared, so the exception ended neither the
  // listener nor its ability to run this handler.
  EXPECT_EQ(Ask(loop_.port(), RawRequest("GET", "/api/cache?type=proc")).status, 200);
}

TEST_F(ListenerTest, TheHostListenerRefusesTheAdministrativeRoutes) {
  for (const char* p : {"/debug/zk?addr=10.9.9.9:2181", "/debug/transfer?addr=/x", "/api/reload", "/debug/pprof/heap",
                        "/debug/pprof/"}) {
    RawReply r = Ask(host_.port(), RawRequest("GET", p));
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.body, R"({"error":"this route is served on 127.0.0.1 only"})") << p;
  }
  EXPECT_EQ(Config()->zk, "127.0.0.1:2181");
  EXPECT_EQ(Ask(host_.port(), RawRequest("GET", "/api/version")).status, 200);
  // The same route on the loopback listener takes effect, so the 403 above depends on the listener
  // and not on the route or its argument.
  RawReply r = Ask(loop_.port(), RawRequest("GET", "/debug/zk?addr=127.0.0.1:2182"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"127.0.0.1:2182\"");
  EXPECT_EQ(Config()->zk, "127.0.0.1:2182");
}

// Local programs push every few seconds on one connection: it must not be closed after a
// handful of requests.
TEST_F(ListenerTest, AKeptAliveConnectionAnswers50RequestsInARow) {
  int fd = test_support::ConnectLoopback(loop_.port(), 10);
  ASSERT_GE(fd, 0);
  std::string pending;
  int answered = 0;
  RawReply r;
  // pending is shared by all rounds because bytes read past one reply belong to the next. A failed
  // send or read ends the loop early, and the count after it then falls short of 50.
  while (answered < 50 && SendAll(fd, RawRequest("GET", "/api/version")) && ReadReply(fd, pending, r)) {
    EXPECT_EQ(r.status, 200);
    // The absence of a Connection header matters: "close" here would tell the client to give up
    // the connection.
    EXPECT_EQ(r.Header("Connection"), "");
    ++answered;
  }
  ::close(fd);
  EXPECT_EQ(answered, 50);
}

// Kept-alive connections without a next request are closed after the keep-alive time;
// meanwhile others are served. Idle connections hold no handler thread: more of them than
// there are handler threads keep no client waiting.
TEST(ListenerKeepAlive, IdleKeptAliveConnectionsAreClosedAfterTheKeepAliveTime) {
  test_support::UseConfig(test_support::SampleConfigJson());
  HttpLimits limits;
  limits.keep_alive_seconds = 1;
  // Two handler threads against three served connections and one silent one: if an idle connection
  // held a thread, the request from the other client below would have to wait.
  limits.worker_threads = 2;
  HttpApi api(HttpHooks{}, limits);
  ServedListener served(api.Listener(true));
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(test_support::ConnectLoopback(served.port(), 10));
    std::string pending;
    RawReply r;
    ASSERT_TRUE(SendAll(idle.back(), RawRequest("GET", "/api/version")));
    ASSERT_TRUE(ReadReply(idle.back(), pending, r));
  }
  idle.push_back(test_support::ConnectLoopback(served.port(), 10));  // never asks anything
  const auto start = std::chrono::steady_clock::now();
  httplib::Client other("127.0.0.1", served.port());
  auto r = other.Get("/api/version");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (int fd : idle) {
    char c;
    // Blocks until the server acts. Zero means an orderly close; a reset or a receive error would
    // give -1 and fail the test.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the server closes an idle connection";
    ::close(fd);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the idle timeout
}

// Threads of this process named `name` (the listener names its threads "http").
int ThreadsNamed(const std::string& name) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      n += std::getline(comm, line) && line == name;
    }
    closedir(d);
  }
  return n;
}

// An idle listener costs its polling thread; handler threads come with requests and go
// when idle.
TEST(ListenerFootprint, AnIdleListenerCostsOneThread) {
  test_support::UseConfig(test_support::SampleConfigJson());
  HttpLimits limits;
  // Shortened so that the handler threads go away while the test is still waiting for them.
  limits.worker_idle_seconds = 1;
  HttpApi api(HttpHooks{}, limits);
  {
    ServedListener served(api.Listener(true));
    // Polled rather than checked once, since a new thread needs a moment to start and take its
    // name.
    ASSERT_TRUE(test_support::Eventually([&] { return ThreadsNamed("http") == 1; }));
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        httplib::Client c("127.0.0.1", served.port());
        for (int k = 0; k < 20; ++k) {
          auto r = c.Get("/api/version");
          EXPECT_TRUE(r && r->status == 200);
        }
      });
    }
    for (auto& t : clients) t.join();
    // Checked straight after the clients finish, within the one-second idle time, so at least one
    // handler thread should still be there. The upper bound holds however the four clients
    // overlapped.
    EXPECT_GE(served.listener().HandlerThreads(), 1);
    EXPECT_LE(served.listener().HandlerThreads(), limits.worker_threads);
    EXPECT_TRUE(test_support::Eventually([&] { return served.listener().HandlerThreads() == 0; }));
    EXPECT_TRUE(test_support::Eventually([&] { return ThreadsNamed("http") == 1; }));
  }
  // Checked without waiting: the polling thread must be gone by the time the ServedListener's
  // destructor has returned.
  EXPECT_EQ(ThreadsNamed("http"), 0);
}

TEST(ListenerLifecycle, StopIsPromptSafeTwiceAndBeforeServing) {
  test_support::UseConfig(test_support::SampleConfigJson());
  HttpApi api(HttpHooks{}, HttpLimits{});
  {
    auto never_bound = api.Listener(true);
    // Stop has to tolerate a listener with no socket, and a second call; Serve then reports an
    // error instead of blocking.
    never_bound->Stop();
    never_bound->Stop();
    EXPECT_FALSE(never_bound->Serve().ok());
  }
  {
    auto never_served = api.Listener(true);
    ASSERT_TRUE(never_served->Bind("127.0.0.1", 0).ok());
    // A Stop that comes before Serve is remembered. Otherwise Serve would block here for ever,
    // since nothing stops the listener afterwards.
    never_served->Stop();
    EXPECT_TRUE(never_served->Serve().ok());  // returns at once
  }
  auto listener = api.Listener(true);
  ASSERT_TRUE(listener->Bind("127.0.0.1", 0).ok());
  // Serve blocks its caller, so it gets its own thread. Its result must be ok, because being
  // stopped is not an error.
  std::thread serving([&] { EXPECT_TRUE(listener->Serve().ok()); });
  // Kept-alive clients between requests, and one in the middle of a head.
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    fds.push_back(test_support::ConnectLoopback(listener->port(), 10));
    std::string pending;
    RawReply r;
    ASSERT_TRUE(SendAll(fds.back(), RawRequest("GET", "/api/version")));
    ASSERT_TRUE(ReadReply(fds.back(), pending, r));
  }
  fds.push_back(test_support::ConnectLoopback(listener->port(), 10));
  // An unfinished request line leaves the server waiting for the rest of the head. Stop has to cut
  // this short as well as the idle connections.
  ASSERT_TRUE(SendAll(fds.back(), "GET /api/vers"));
  const auto start = std::chrono::steady_clock::now();
  listener->Stop();
  serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // not the head timeout
  for (int fd : fds) {
    char c;
    // Unlike in the keep-alive test, a reset (-1) is accepted along with an orderly close (0):
    // stopping only has to end the connection.
    EXPECT_LE(::recv(fd, &c, 1, 0), 0) << "the connection is closed";
    ::close(fd);
  }
  listener->Stop();
  // A negative descriptor means the connection was refused. The port is asked for after Stop, so
  // the listener must still remember it.
  EXPECT_LT(test_support::ConnectLoopback(listener->port(), 1), 0) << "nothing listens any more";
}

TEST(ListenerLifecycle, ABoundPortIsABindError) {
  test_support::UseConfig(test_support::SampleConfigJson());
  HttpApi api(HttpHooks{}, HttpLimits{});
  auto first = api.Listener(true);
  ASSERT_TRUE(first->Bind("127.0.0.1", 0).ok());
  auto second = api.Listener(true);
  // Port 0 let the system choose a free port for the first listener; asking for that same number
  // again makes the conflict certain.
  absl::Status st = second->Bind("127.0.0.1", first->port());
  EXPECT_EQ(st.code(), absl::StatusCode::kUnavailable) << st;
}

// The service keeps its start-up line and its bind failure line and status.
TEST(HttpServiceTest, ABindFailureWritesItsLineAndStopsCleanly) {
  test_support::UseConfig(test_support::SampleConfigJson());
  HttpApi api(HttpHooks{}, HttpLimits{});
  // Bound but never served: holding the port is enough to make the service's own bind fail.
  auto taken = api.Listener(true);
  ASSERT_TRUE(taken->Bind("127.0.0.1", 0).ok());
  const int port = taken->port();
  TaskGroup tasks;
  HttpService service(HttpHooks{}, HttpLimits{});
  ::testing::internal::CaptureStderr();
  // The bind failure is returned by Start itself, so no callback is needed to learn of it.
  absl::Status st = service.Start("127.0.0.1", port, tasks, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(st.code(), absl::StatusCode::kUnavailable);
  // The "listening" line is expected although the bind fails, so in the log it marks an attempt
  // and not a success. The error line that follows tells the two apart.
  EXPECT_NE(err.find("[INFO][http][StartHttp] http listening 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(err.find("[ERROR][http][StartHttp] listen tcp 127.0.0.1:" + std::to_string(port) +
                     ": bind: address unavailable or in use"),
            std::string::npos)
      << err;
  // Stop must be harmless after a failed Start, and when repeated.
  service.Stop();
  service.Stop();
}

TEST(HttpServiceTest, ServesUntilItsTaskGroupStops) {
  test_support::UseConfig(test_support::SampleConfigJson());
  TaskGroup tasks;
  HttpService service(HttpHooks{}, HttpLimits{});
  HttpService never_started(HttpHooks{}, HttpLimits{});
  never_started.Stop();
  const int port = test_support::FreePort();
  // The callback fails the test if it is ever called, so neither normal serving nor the stop
  // through the task group may report an error.
  ASSERT_TRUE(service.Start("127.0.0.1", port, tasks, [](const absl::Status& st) { ADD_FAILURE() << st; }).ok());
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/api/version");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The task group alone has to end serving; the service's own Stop comes afterwards and must cope
  // with having nothing left to do.
  tasks.StopAndJoin();
  service.Stop();
  EXPECT_LT(test_support::ConnectLoopback(port, 1), 0);
}

}  // namespace
}  // namespace vigil
