// The administrative routes on the loopback listener answer only to root and to the
// agent's own user: a local program of another user is refused, and changes nothing.
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "config/global_config.h"
#include "config/runtime_config.h"
#include "http/server.h"
#include "support/sample_config.h"
#include "support/served_listener.h"
#include "support/subprocess.h"

namespace vigil {
namespace {

// Tries the PATH directories in order and returns the first entry this process may execute,
// falling back to /usr/bin and /bin when PATH is unset. An empty result means not found, which the
// test below turns into a skip.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

struct Answer {
  int status = 0;
  std::string body;
};

TEST(AdminRoutes, AnswerOnlyToRootAndTheAgentsOwnUser) {
  // Only a privileged process can switch to another uid, so without root there is no foreign
  // client to test with and the case is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const std::string setpriv = FindProgram("setpriv"), curl = FindProgram("curl");
  if (setpriv.empty() || curl.empty()) GTEST_SKIP() << "needs setpriv and curl";

  auto doc = test_support::SampleConfigJson();
  doc["zk"] = "127.0.0.1:2181";
  test_support::UseConfig(doc);
  // Kept from the sample configuration, so that the check after the refused requests has a value
  // to compare with.
  const std::string transfer_ns = Config()->transfer.ns;
  HttpHooks hooks;
  hooks.update = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + std::to_string(req.body.size()), "text/plain");
  };
  HttpApi api(hooks);
  test_support::ServedListener served(api.Listener(true));
  const std::string base = "http://127.0.0.1:" + std::to_string(served.port());

  // curl as the user "nobody" (65534), without root's groups.
  auto as_nobody = [&](const std::string& method, const std::string& path) {
    // curl writes the body to stdout and then, through -w, a newline and the status: an update
    // reply arrives as "got 2\n200".
    std::vector<std::string> args = {
        setpriv, "--reuid=65534",  "--regid=65534", "--clear-groups", curl, "-s", "-X", method, "-o", "-",
        "-w",    "\n%{http_code}", base + path};
    // Inserted before the last argument, so the URL stays at the end. The two bytes of "[]" are
    // what the hook reports as "got 2".
    if (method == "POST") args.insert(args.end() - 1, {"--data-binary", "[]"});
    std::string out;
    EXPECT_EQ(test_support::RunToEnd(args, &out), 0) << path;
    Answer a;
    // Splitting at the last newline keeps newlines inside the body intact. Output without one
    // leaves status 0, which matches no case.
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(out.c_str() + nl + 1);
    a.body = out.substr(0, nl);
    return a;
  };

  struct Case {
    std::string method, path;
    int status;
    std::string body;  // "*": any
  } cases[] = {
      {"GET", "/debug/zk?addr=x", 403, R"({"error":"this route answers only to root and the agent's own user"})"},
      {"GET", "/debug/transfer?addr=y", 403, "*"},
      {"GET", "/api/reload", 403, "*"},
      {"GET", "/debug/pprof/heap", 403, "*"},
      {"POST", "/debug/pprof/symbol", 403, "*"},
      // The push routes and the reading routes stay open to local programs.
      {"POST", "/api/update", 200, "got 2"},
      {"GET", "/api/version", 200, "*"},
  };
  for (const auto& c : cases) {
    Answer a = as_nobody(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    if (c.body != "*") {
      EXPECT_EQ(a.body, c.body) << c.path;
    }
  }
  // The refused requests carried addr=x and addr=y; unchanged values show that the refusal comes
  // before the route takes effect.
  EXPECT_EQ(Config()->zk, "127.0.0.1:2181");
  EXPECT_EQ(Config()->transfer.ns, transfer_ns);

  // Root (this test) gets the route's own reply.
  httplib::Client c("127.0.0.1", served.port());
  // The same request as the first case, now sent by root: it is answered and does change zk.
  auto r = c.Get("/debug/zk?addr=x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "\"x\"");
  EXPECT_EQ(Config()->zk, "x");
}

}  // namespace
}  // namespace vigil
