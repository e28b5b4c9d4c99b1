// The HTTP client against a real cpp-httplib server on loopback: answers of any status,
// redirects (followed or not, relative and absolute, too many), the limit on the whole
// exchange (a stalled head, a trickling body), the body bound (declared and streamed),
// the sink, and refused URLs.
#include "http_client/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_client/url.h"
#include "support/loopback_http_server.h"

namespace vigil {
namespace {

using std::chrono::milliseconds;
using test_support::LoopbackHttpServer;

// Each route plays one server behaviour. Handlers that would otherwise run on watch
// server_.Released(), so that they can end and free the server's thread.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    // Resolved against /dir/relative, this location replaces the last segment and leads to
    // /dir/hello-too; resolved against the root it would hit no route.
    s.Get("/dir/relative", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("hello-too"); });
    s.Get("/dir/hello-too", [](const httplib::Request&, httplib::Response& res) { res.set_content("again", "t/p"); });
    // Two hops in one case: an absolute location first, then the relative one above.
    s.Get("/absolute",
          [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(server_.Url("/dir/relative")); });
    s.Get("/rooted", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello", 307); });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Post("/post-then-get", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
    // The reply names the method and body received, so "GET " with nothing after it proves that a
    // redirected POST changed its method and dropped its body.
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body, "text/plain");
    });
    // set_content sends a Content-Length, so the client can learn the size, 4096, before it reads
    // the body.
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "application/octet-stream");
    });
    // A body of unknown length that never ends.
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        std::string chunk(1024, 'y');
        // Returning false ends the transfer, either on release or once the client has gone and the
        // write fails.
        return !server_.Released() && sink.write(chunk.data(), chunk.size());
      });
    });
    // One byte every 50 ms for as long as the client listens.
    s.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        // Bytes keep arriving, so a timeout on each single read would not fire; the limit on the
        // whole exchange has to end this one.
        std::this_thread::sleep_for(milliseconds(50));
        return !server_.Released() && sink.write("z", 1);
      });
    });
    // No answer until the test ends.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      while (!server_.Released()) std::this_thread::sleep_for(milliseconds(10));
      res.set_content("late", "text/plain");
    });
    // Routes are registered before the start, so no request can arrive ahead of its handler.
    server_.Start();
  }

 public:
  // Public because the lambdas in FailureCase call it through an HttpClientTest reference, which
  // protected access does not allow from a test's derived class.
  HttpRequest Get(const std::string& path, milliseconds timeout = milliseconds(5000)) {
    HttpRequest r;
    r.url = server_.Url(path);
    r.timeout = timeout;
    return r;
  }

 protected:
  LoopbackHttpServer server_;
  // A reference to the default client rather than one owned by the fixture, so tests put limits on
  // the request, not on the client.
  HttpClient& client_ = DefaultHttpClient();
};

struct AnswerCase {
  const char* name;
  const char* path;
  bool follow;
  int status;
  const char* body;
};

TEST_F(HttpClientTest, AnswersOfAnyStatusAndRedirects) {
  const AnswerCase cases[] = {
      {"plain", "/hello", true, 200, "hello"},
      {"not found", "/missing", true, 404, "not here"},
      {"relative location", "/dir/relative", true, 200, "again"},
      {"absolute location, then relative", "/absolute", true, 200, "again"},
      {"rooted location, 307", "/rooted", true, 200, "hello"},
      {"redirect not followed", "/rooted", false, 307, ""},
      {"no route", "/nothing", true, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = Get(c.path);
    r.follow_redirects = c.follow;
    // A 404 is still an answer: the status of the result tells whether the exchange worked, and
    // res->status what the server said.
    auto res = client_.Send(r);
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_EQ(res->status, c.status);
    // The one case skipped here is the redirect that is not followed, whose body is not pinned.
    if (c.follow || c.status == 200) {
      EXPECT_EQ(res->body, c.body);
    }
  }
}

TEST_F(HttpClientTest, PostCarriesItsBodyAndBecomesAGetAfterA303) {
  HttpRequest r = Get("/echo");
  r.method = "POST";
  r.body = "{\"a\":1}";
  r.content_type = "application/json";
  auto res = client_.Send(r);
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_EQ(res->body, "POST application/json {\"a\":1}");

  // The same request is reused with its POST method, body and content type still set, so the
  // change to an empty GET has to come from the client.
  r.url = server_.Url("/post-then-get");
  res = client_.Send(r);
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_EQ(res->body, "GET ");
}

// Without a limit on the whole exchange the client waits for an answer however late it
// comes (the upload mode waits so for the agent).
TEST_F(HttpClientTest, WithoutALimitALateAnswerIsWaitedFor) {
  HttpRequest r = Get("/stall", HttpRequest::kNoLimit);
  // Send blocks this thread until the handler answers, so the release has to come from another
  // one.
  std::thread release([this] {
    std::this_thread::sleep_for(milliseconds(300));
    server_.Release();
  });
  auto res = client_.Send(r);
  // Join before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // joinable thread terminates the process.
  release.join();
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "late");
}

struct FailureCase {
  const char* name;
  // Built from the fixture when the case runs, because the URL needs the address of the server
  // already started.
  std::function<HttpRequest(HttpClientTest&)> request;
  absl::StatusCode code;
  milliseconds at_most;  // how long the failure may take
};

// Each case pins the status code and an upper bound on the time. The trickling body shows why the
// limit spans the exchange: at one byte per 50 ms, about eight bytes arrive before 400 ms run out,
// and no single wait is long.
TEST_F(HttpClientTest, FailuresEndWithinTheLimitAndSayWhy) {
  const FailureCase cases[] = {
      {"endless redirects", [](HttpClientTest& t) { return t.Get("/loop"); }, absl::StatusCode::kUnavailable,
       milliseconds(5000)},
      {"declared body over the bound",
       [](HttpClientTest& t) {
         auto r = t.Get("/big");
         // One byte less than the 4096 declared, the smallest excess there can be.
         r.max_body_bytes = 4095;
         return r;
       },
       absl::StatusCode::kResourceExhausted, milliseconds(5000)},
      {"endless body",
       [](HttpClientTest& t) {
         auto r = t.Get("/endless");
         // No length is declared for this body, so the client has to count: one hundred chunks of
         // 1024 bytes fill the bound and the stream goes on.
         r.max_body_bytes = 100 * 1024;
         return r;
       },
       absl::StatusCode::kResourceExhausted, milliseconds(5000)},
      {"stalled answer", [](HttpClientTest& t) { return t.Get("/stall", milliseconds(300)); },
       absl::StatusCode::kDeadlineExceeded, milliseconds(2000)},
      {"trickling body", [](HttpClientTest& t) { return t.Get("/trickle", milliseconds(400)); },
       absl::StatusCode::kDeadlineExceeded, milliseconds(2000)},
      {"no time at all", [](HttpClientTest& t) { return t.Get("/hello", milliseconds(0)); },
       absl::StatusCode::kDeadlineExceeded, milliseconds(100)},
      {"not a URL",
       [](HttpClientTest&) {
         HttpRequest r;
         r.url = "ftp://127.0.0.1/x";
         return r;
       },
       absl::StatusCode::kInvalidArgument, milliseconds(100)},
      {"nobody listening",
       [](HttpClientTest&) {
         HttpRequest r;
         // Relies on nothing listening on port 1 of the loopback address, so that the connection
         // is refused.
         r.url = "http://127.0.0.1:1/x";
         return r;
       },
       absl::StatusCode::kUnavailable, milliseconds(5000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = c.request(*this);
    // The steady clock is used so that a change of the system time cannot distort the measured
    // duration.
    const auto start = std::chrono::steady_clock::now();
    auto res = client_.Send(r);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.status().code(), c.code) << res.status();
    EXPECT_LE(took, c.at_most);
    // Every failure but the refused URL must name the URL asked for, so that a log line tells
    // which request failed.
    if (c.code != absl::StatusCode::kInvalidArgument) {
      EXPECT_NE(res.status().message().find(r.url), std::string::npos) << res.status();
    }
  }
}

TEST_F(HttpClientTest, SinkTakesTheBodyOfA200AndCanCancel) {
  std::string got;
  auto res = client_.Fetch(Get("/big"), [&](std::string_view piece) {
    // Append, since the 4096 bytes may arrive in several pieces.
    got.append(piece);
    return true;
  });
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_EQ(res->status, 200);
  // Whatever went to the sink is not also kept in the response.
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(got, std::string(4096, 'x'));

  // A 404's body is not the sink's.
  got.clear();
  res = client_.Fetch(Get("/missing"), [&](std::string_view piece) {
    got.append(piece);
    return true;
  });
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_EQ(res->status, 404);
  EXPECT_TRUE(got.empty());

  size_t seen = 0;
  res = client_.Fetch(Get("/endless"), [&](std::string_view piece) {
    seen += piece.size();
    // False asks the client to stop. If the pieces arrive as sent, the tenth brings the count to
    // 10240 and cancels.
    return seen < 10000;
  });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.status().code(), absl::StatusCode::kCancelled) << res.status();

  // The bound counts the pieces.
  HttpRequest bounded = Get("/endless");
  bounded.max_body_bytes = 50000;
  // This sink accepts everything, so the bound alone can end the stream: 48 chunks make 49152
  // bytes, and the 49th brings 50176, over 50000.
  res = client_.Fetch(bounded, [](std::string_view) { return true; });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.status().code(), absl::StatusCode::kResourceExhausted) << res.status();
}

// A plain name replaces the last path segment and the query, a leading slash replaces the path,
// and a double slash also the host. The scheme comes out in lower case and the fragment is
// dropped. An empty location is an error, and "mailto:x@y" is taken as a relative path.
TEST(HttpUrlTest, ParsesAndResolves) {
  struct Case {
    const char* base;
    const char* location;
    const char* want;  // empty: an error
  };
  const Case cases[] = {
      {"http://h:1/a/b?q=1", "c", "http://h:1/a/c"},
      {"http://h:1/a/b", "/c?x", "http://h:1/c?x"},
      {"http://h:1/a/b", "//g:2/d", "http://g:2/d"},
      {"http://h:1/a/b", "HTTPS://g/d#frag", "https://g/d"},
      {"http://h:1", "x", "http://h:1/x"},
      {"http://h:1/a", "", ""},
      {"http://h:1/a", "mailto:x@y", "http://h:1/mailto:x@y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.location);
    auto base = ParseHttpUrl(c.base);
    ASSERT_TRUE(base.ok());
    auto got = ResolveLocation(*base, c.location);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(got->Text(), c.want);
    }
  }
  // Refused in turn: no scheme, no host, a port without a host, a space in the host, user
  // information, another scheme, and a line break, which would end the request line early.
  for (const char* bad : {"127.0.0.1/x", "http://", "http://:80/x", "http://a b/", "http://u@h/", "file:///etc/passwd",
                          "http://h/x\r\nHost: y"}) {
    EXPECT_FALSE(ParseHttpUrl(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vigil
