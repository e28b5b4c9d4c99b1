// The agent process with a file zk.auth beside its configuration: it reads the namespaces
// that only its credential may read, shows that ZooKeeper auth is in force, and never
// writes the credential anywhere; a file that is unsafe or malformed stops the start.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/sample_config.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/transfer_server.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::AgentBinary;
using test_support::Eventually;
using test_support::ReadFile;
using test_support::RunToEnd;
using test_support::Subprocess;
using test_support::TempDir;

// These strings are searched for in logs and replies, so neither may be text that turns up there
// for another reason.
constexpr char kUser[] = "vigil-e2e-reader";
constexpr char kPassword[] = "Pw-e2e-93a1f7";

std::string Credential() { return std::string(kUser) + ":" + kPassword; }

// Keeps the configuration, zk.auth and the logs in one temporary directory. GoogleTest builds a
// new fixture object for each test, so a test starts without a credential file and without old
// logs.
class ZkAuthAgent : public ::testing::Test {
 protected:
  // Starts from the sample configuration and points it at the protected paths and at the test's
  // own log directory. The DEBUG level makes the searches for the credential cover debug lines
  // too.
  std::string WriteConfig(const std::string& zk, int port) {
    auto doc = test_support::SampleConfigJson();
    doc["zk"] = zk;
    doc["heartbeat"]["ns"] = "/secure/hbs";
    doc["transfer"]["ns"] = "/secure/transfer";
    doc["transfer"]["enabled"] = false;
    doc["log"]["logdir"] = dir_.str() + "/log";
    doc["log"]["loglevel"] = "DEBUG";
    doc["http"]["listen_port"] = port;
    test_support::WriteTokenFile(dir_, "5550001234");
    return dir_.Write("cfg.json", doc.dump()).string();
  }
  fs::path WriteAuth(const std::string& content, fs::perms mode) {
    fs::path path = dir_.Write("zk.auth", content);
    // Replaces whatever mode the file got when it was created, so the result does not depend on
    // the umask of the test run.
    fs::permissions(path, mode);
    return path;
  }
  // Joins the files of the log directory in no fixed order, so callers should look for single
  // pieces of text and not for a sequence across files. It returns an empty string while the
  // directory does not exist, which lets polling begin early.
  std::string Logs() const {
    std::string all;
    if (!fs::exists(dir_.path() / "log")) return all;
    for (const auto& f : fs::directory_iterator(dir_.path() / "log")) all += ReadFile(f.path());
    return all;
  }
  TempDir dir_;
};

TEST_F(ZkAuthAgent, ReadsProtectedNamespacesAndNeverShowsTheCredential) {
  test_support::ZkServer zk;
  zk.Start();
  // Nothing has to listen on these two ports: the test checks only that the agent lists the
  // addresses.
  const std::string transfer = "127.0.0.1:" + std::to_string(test_support::UnusedLoopbackPort());
  const std::string hbs = "127.0.0.1:" + std::to_string(test_support::UnusedLoopbackPort());
  for (const auto& [service, instance] : {std::pair{"/secure/transfer", transfer}, std::pair{"/secure/hbs", hbs}}) {
    std::string out;
    ASSERT_EQ(test_support::ZkRegister(
                  {"-zk", zk.ConnectString(), "-acl-digest", Credential(), "register", service, instance}, &out),
              0)
        << out;
  }
  // Without the credential the namespace cannot be read.
  std::string out;
  // Proves first that the access rule works. If anyone could list the path, the agent's success
  // below would say nothing about its credential.
  EXPECT_EQ(test_support::ZkRegister({"-zk", zk.ConnectString(), "list", "/secure/transfer"}, &out), 1);
  EXPECT_NE(out.find("not authenticated"), std::string::npos) << out;

  // Has to be in place before the agent starts. Mode 0600 matters, since a file that others may
  // read stops the start.
  WriteAuth(Credential() + "\n", fs::perms(0600));
  const int port = test_support::FreePort();
  Subprocess agent({AgentBinary(), "-c", WriteConfig(zk.ConnectString(), port)}, dir_.str());
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << agent.Stderr();
  // The start-up fill read both services with the credential.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string logs = Logs();
        return logs.find("get children /secure/transfer instance success, children :[" + transfer + "]") !=
                   std::string::npos &&
               logs.find("get children /secure/hbs instance success, children :[" + hbs + "]") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << Logs();
  EXPECT_NE(Logs().find("[INFO][main] zk.auth: ZooKeeper sessions authenticate with the digest scheme"),
            std::string::npos);

  httplib::Client api("127.0.0.1", port);
  auto config = api.Get("/api/config");
  ASSERT_TRUE(config);
  ASSERT_EQ(config->status, 200);
  auto j = nlohmann::json::parse(config->body);
  EXPECT_EQ(j["zk_auth"], true);
  // Parsing loses the order of the keys, so the raw text is checked as well: zk_auth comes
  // directly after zk.
  EXPECT_NE(config->body.find("\"zk\":\"" + zk.ConnectString() + "\",\"zk_auth\":true"), std::string::npos)
      << config->body;
  auto stats = api.Get("/api/stats");
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->status, 200);
  // The replies may contain neither the password nor the user name; the configuration shows the
  // state of authentication as a plain boolean.
  for (const std::string& reply : {config->body, stats->body}) {
    EXPECT_EQ(reply.find(kPassword), std::string::npos) << reply;
    EXPECT_EQ(reply.find(kUser), std::string::npos) << reply;
  }

  // The agent is ended before its output is collected, so lines written during shutdown are
  // searched too.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string logs = Logs();
  // Without this check a run that logged nothing would pass the password search.
  EXPECT_FALSE(logs.empty());
  for (const std::string& text : {logs, agent.Stdout(), agent.Stderr()}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }
}

TEST_F(ZkAuthAgent, WithoutTheFileAuthIsNotInForce) {
  const int port = test_support::FreePort();
  // The test starts no ZooKeeper at this address. The agent is still expected to report a
  // successful start, and the long wait leaves room for its failed attempts to connect.
  Subprocess agent({AgentBinary(), "-c", WriteConfig("127.0.0.1:1", port)}, dir_.str());
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << agent.Stderr();
  auto config = httplib::Client("127.0.0.1", port).Get("/api/config");
  ASSERT_TRUE(config);
  EXPECT_EQ(nlohmann::json::parse(config->body)["zk_auth"], false);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

// A credential file others may read, or one that holds no credential, stops the start with
// its reason on standard error and in the log; the reason never repeats the content. The
// one-shot modes do not read it.
TEST_F(ZkAuthAgent, AnUnsafeOrMalformedFileStopsTheStart) {
  const std::string cfg = WriteConfig("127.0.0.1:1", test_support::FreePort());
  const std::string path = (dir_.path() / "zk.auth").string();
  // Each case has one defect. The file with mode 0644 holds a well-formed credential, so only its
  // mode can be the reason; the other two have mode 0600, so only their content can. The field
  // line is the text expected after the zk.auth prefix.
  struct Case {
    const char* what;
    std::string content;
    fs::perms mode;
    std::string line;
  } cases[] = {
      {"readable by others", Credential() + "\n", fs::perms(0644),
       path + " has mode 0644: other users may access it; make it readable by the agent only (chmod 600)"},
      {"no colon", std::string(kUser) + kPassword + "\n", fs::perms(0600),
       path + " does not hold one line user:password"},
      {"empty user", std::string(":") + kPassword + "\n", fs::perms(0600),
       path + " does not hold one line user:password"},
  };
  for (const auto& c : cases) {
    // Overwrites the same file for each case and sets its mode anew, so nothing carries over from
    // the case before.
    WriteAuth(c.content, c.mode);
    std::string out, err;
    EXPECT_EQ(RunToEnd({AgentBinary(), "-c", cfg}, &out, &err), 1) << c.what;
    EXPECT_NE(err.find("[ERROR][main] zk.auth: " + c.line), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(out.find("start agent success"), std::string::npos) << c.what;
    EXPECT_EQ(err.find(kPassword), std::string::npos) << c.what << ": " << err;
    // The file is still the refused one here, so exit code 0 shows that -v finishes without it.
    EXPECT_EQ(RunToEnd({AgentBinary(), "-c", cfg, "-v"}, &out, &err), 0) << c.what;
  }
  // The runs share one log directory, so a single search at the end covers the cases together.
  const std::string logs = Logs();
  EXPECT_NE(logs.find("[ERROR][main] zk.auth: " + path + " does not hold one line user:password"), std::string::npos);
  EXPECT_EQ(logs.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace vigil
