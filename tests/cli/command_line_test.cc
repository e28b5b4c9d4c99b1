/*
 * Checks the agent's command line at two levels: the path and option parsers are called directly,
 * then the built program is run as a child process and judged by its exit status, output and log
 * files. The process tests share a fixture that puts configuration, token and logs in one
 * temporary directory. Modes that end by themselves go through RunToEnd; a daemon is started as a
 * Subprocess, awaited until it prints its start line, then signalled and reaped. Upload mode is
 * tried both against a running agent and against a stub HTTP server.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>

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
using test_support::RunToEnd;
using test_support::Subprocess;
using test_support::TempDir;

// The expected paths fit dropping the last two components from argv0 as written and only then
// joining the rest to the working directory. "../x/bin/agent" leaves "../x", which under /srv/a
// gives /srv/x. "./agent" has no second directory to drop and stays at ".", so the result is
// /srv/a/etc and not /srv/etc. An empty working directory leaves the path relative.
TEST(CommandLine, DefaultConfigPathIsBesideTheProgramsDirectory) {
  struct Case {
    const char* argv0;
    const char* cwd;
    const char* want;
  } cases[] = {{"/opt/agent/bin/agent", "/home", "/opt/agent/etc/cfg.json"},
               {"./agent", "/srv/a", "/srv/a/etc/cfg.json"},
               {"agent", "/srv/a", "/srv/a/etc/cfg.json"},
               {"bin/agent", "/srv/a", "/srv/a/etc/cfg.json"},
               {"../x/bin/agent", "/srv/a", "/srv/x/etc/cfg.json"},
               {"./agent", "", "etc/cfg.json"}};
  for (const auto& c : cases) EXPECT_EQ(DefaultConfigPath(c.argv0, c.cwd), c.want) << c.argv0;
}

// One or two dashes are equal, and a value may follow as the next argument or after "=". Help
// counts as not ok, since the program must not go on, but has status 0 where a bad option has 2.
// In the last case parsing stops at the first plain argument, so the unknown -x behind it is not
// refused.
TEST(CommandLine, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    int status;
    std::string config, data;
    bool version, upload;
  } cases[] = {
      {{"agent", "-c", "a.json"}, true, 0, "a.json", "", false, false},
      {{"agent", "--c=b.json", "-v"}, true, 0, "b.json", "", true, false},
      {{"agent", "-u", "--d", "{}"}, true, 0, "/w/etc/cfg.json", "{}", false, true},
      {{"agent", "-v=false"}, true, 0, "/w/etc/cfg.json", "", false, false},
      {{"agent", "-x"}, false, 2, "", "", false, false},
      {{"agent", "-c"}, false, 2, "", "", false, false},
      {{"agent", "-h"}, false, 0, "", "", false, false},
      {{"agent", "--help"}, false, 0, "", "", false, false},
      {{"agent", "rest", "-x"}, true, 0, "/w/etc/cfg.json", "", false, false},
  };
  // Each case needs at least two arguments, because args[1] labels the failures.
  for (const auto& c : cases) {
    CommandLine cl;
    auto r = ParseCommandLine(c.args, "/w", cl);
    EXPECT_EQ(r.ok, c.ok) << c.args[1];
    if (!r.ok) {
      EXPECT_EQ(r.exit_status, c.status) << c.args[1];
      // The usage text is expected for help and for errors alike, with the default path already
      // worked out from the working directory /w.
      EXPECT_NE(r.output.find("configuration file, json format (default \"/w/etc/cfg.json\")"), std::string::npos);
      EXPECT_NE(r.output.find("upload data"), std::string::npos);
      // After a refusal the parsed fields are not looked at, so the cases leave them blank.
      continue;
    }
    EXPECT_EQ(cl.config, c.config);
    EXPECT_EQ(cl.data, c.data);
    EXPECT_EQ(cl.version, c.version);
    EXPECT_EQ(cl.upload, c.upload);
  }
}

// The test framework builds a new fixture for each test, so no test sees another's files.
class AgentProcess : public ::testing::Test {
 protected:
  // Also writes a valid token file, and overwrites both files on every call while returning the
  // same path. The default ZooKeeper address suits tests in which the agent is not expected to get
  // as far as starting.
  std::string WriteConfig(int port, const std::string& zk = "127.0.0.1:1") {
    auto doc = test_support::SampleConfigJson();
    doc["zk"] = zk;
    doc["log"]["logdir"] = dir_.str() + "/log";
    doc["http"]["listen_port"] = port;
    doc["transfer"]["enabled"] = false;
    test_support::WriteTokenFile(dir_, "5550001234");
    return dir_.Write("cfg.json", doc.dump()).string();
  }
  TempDir dir_;
};

TEST_F(AgentProcess, ExitStatuses) {
  std::string out, err;
  // The path does not exist, yet the status is 0: the version is printed without loading the
  // configuration.
  EXPECT_EQ(RunToEnd({AgentBinary(), "-v", "-c", "/nonexistent"}, &out), 0);
  EXPECT_EQ(out, "2.4.8\n");
  EXPECT_EQ(RunToEnd({AgentBinary(), "-h"}, &out, &err), 0);
  EXPECT_NE(err.find("show version"), std::string::npos);
  EXPECT_EQ(RunToEnd({AgentBinary(), "-bogus"}, &out, &err), 2);
  EXPECT_NE(err.find("-bogus"), std::string::npos);
  EXPECT_EQ(RunToEnd({AgentBinary(), "-c", "/nonexistent/cfg.json"}, &out, &err), 1);
  EXPECT_NE(err.find("[ERROR][config][LoadConfig] config file: /nonexistent/cfg.json is not existent."),
            std::string::npos);
  auto bad = dir_.Write("bad.json", R"({"package": {"size": 100.5}})");
  EXPECT_EQ(RunToEnd({AgentBinary(), "-c", bad.string()}, &out, &err), 1);
  EXPECT_NE(err.find("parse config file: " + bad.string() + " fail:"), std::string::npos) << err;
}

// The daemon does not start without a usable transfer token: it would spool every sample
// until retention deleted it. The one-shot modes need no token.
TEST_F(AgentProcess, ABadTokenFileStopsTheStartWithItsReason) {
  // This plants a good token too, which each case below removes before setting up its own state.
  const std::string cfg = WriteConfig(test_support::FreePort());
  const fs::path token = dir_.path() / "transfer.token";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string line;
  } cases[] = {
      {"missing", [&] { fs::remove(token); }, "open " + token.string() + ": No such file or directory"},
      {"a directory", [&] { fs::create_directory(token); }, token.string() + " is not a regular file"},
      {"nine digits",
       [&] {
         // The mode is correct here, so only the digit count can cause the refusal.
         dir_.Write("transfer.token", "123456789\n");
         fs::permissions(token, fs::perms(0600));
       },
       token.string() + " does not hold a token of 10 decimal digits"},
      {"readable by others",
       [&] {
         // Ten digits this time, so only the mode is at fault: the final 4 in 0604 grants reading
         // to others.
         dir_.Write("transfer.token", "1234567890\n");
         fs::permissions(token, fs::perms(0604));
       },
       token.string() + " has mode 0604: other users may access it"},
  };
  for (const auto& c : cases) {
    // An earlier case leaves a directory under this name, which has to be gone before the next one
    // writes a file there.
    fs::remove_all(token);
    c.plant();
    std::string out, err;
    EXPECT_EQ(RunToEnd({AgentBinary(), "-c", cfg}, &out, &err), 1) << c.what;
    EXPECT_NE(err.find("[ERROR][main] transfer token: " + c.line), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(out.find("start agent success"), std::string::npos) << c.what;
    EXPECT_EQ(RunToEnd({AgentBinary(), "-c", cfg, "-v"}, &out, &err), 0) << c.what;
  }
  // The reason must reach the log files as well as stderr. All files are joined, so the check does
  // not depend on which one holds the line.
  std::string log;
  for (const auto& f : fs::directory_iterator(dir_.path() / "log")) log += test_support::ReadFile(f.path());
  EXPECT_NE(log.find("[ERROR][main] transfer token: " + token.string() + " is not a regular file"), std::string::npos);
}

// Values that would lose every sample or spin a core are refused at start.
TEST_F(AgentProcess, RefusedConfigurationValuesStopTheStart) {
  struct Case {
    const char* section;
    const char* key;
    int64_t value;
    const char* line;
  } cases[] = {
      {"http", "listen_port", 70000, "http.listen_port: 70000 is not a TCP port (1-65535)"},
      {"transfer", "timeout", 0, "transfer.timeout: 0 is not a positive number of seconds"},
      {"interval", "cpu", INT64_MAX, "interval.cpu: 9223372036854775807 seconds is more than one year"},
      {"package", "frequency", INT64_MAX, "package.frequency: 9223372036854775807 seconds is more than one year"},
  };
  for (const auto& c : cases) {
    // Starts from a newly written valid configuration each time, so only the value under test is
    // wrong. Without this the previous case's bad value would still be in cfg.json and could be
    // the one reported.
    auto doc = nlohmann::ordered_json::parse(test_support::ReadFile(WriteConfig(test_support::FreePort())));
    doc[c.section][c.key] = c.value;
    const std::string cfg = dir_.Write("cfg.json", doc.dump()).string();
    std::string out, err;
    EXPECT_EQ(RunToEnd({AgentBinary(), "-c", cfg}, &out, &err), 1) << c.line;
    EXPECT_NE(err.find("[ERROR][config][LoadConfig] parse config file: " + cfg + " fail: " + c.line), std::string::npos)
        << err;
  }
}

TEST_F(AgentProcess, StartsRecordsItsStartAndStopsOnSignal) {
  test_support::ZkServer zk;
  zk.Start();
  std::string cfg = WriteConfig(test_support::FreePort(), zk.ConnectString());
  // The three runs share one configuration and log directory, which is what lets fatal.log be
  // counted after the loop.
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    Subprocess agent({AgentBinary(), "-c", cfg}, dir_.str(), {"http_proxy=http://proxy.invalid:3128"});
    // The signal waits for this line, because one that arrived before the agent handled it would
    // simply kill the process.
    ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << agent.Stderr();
    // The batch consumer may announce itself at any moment after its random start pause.
    EXPECT_NE(agent.Stdout().find("http://proxy.invalid:3128\n\n[main] start agent success\n"), std::string::npos)
        << agent.Stdout();
    if (sig == SIGTERM) {
      // The whole sequence ran before the start line: the limit switches early, the old
      // groups' removal and the priority at the end (the limits themselves are off here).
      const std::string err = agent.Stderr();
      // Offsets within one copy of stderr stand for the order of events.
      const size_t switches = err.find("[cgroup][SetCGroupSwitch] cgroup is ");
      EXPECT_NE(switches, std::string::npos) << err;
      EXPECT_LT(switches, err.find("[INFO][http][StartHttp] http listening")) << err;
      // Only root may raise its own priority.
      if (::geteuid() == 0) {
        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(agent.pid())), -5);
      }
    }
    agent.Signal(sig);
    // Waiting comes before the stop messages are read, so the process has finished writing them.
    // Status 0 shows an orderly exit, not death by the signal.
    EXPECT_EQ(agent.Wait(), 0);
    const char* name = sig == SIGTERM ? "terminated" : sig == SIGINT ? "interrupt" : "quit";
    EXPECT_NE(agent.Stderr().find(std::string("[main] stop begin.Signal: ") + name), std::string::npos);
    EXPECT_NE(agent.Stderr().find("[main] stopping agent ok"), std::string::npos);
  }
  std::string fatal = test_support::ReadFile(dir_.path() / "log" / "fatal.log");
  // One line per start: three runs give three newlines, so a later start must append and not
  // truncate.
  EXPECT_EQ(std::count(fatal.begin(), fatal.end(), '\n'), 3);
  EXPECT_EQ(fatal.rfind("agent start time: ", 0), 0u);
  EXPECT_NE(fatal.find(" m=+"), std::string::npos);
}

// With ZooKeeper on loopback the agent's own address is 127.0.0.1, the loopback listener's:
// every local connection must reach the loopback routes.
TEST_F(AgentProcess, AHostAddressOfLoopbackServesOnlyTheLoopbackListener) {
  test_support::ZkServer zk;
  zk.Start();
  int port = test_support::FreePort();
  Subprocess agent({AgentBinary(), "-c", WriteConfig(port, zk.ConnectString())}, dir_.str());
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << agent.Stderr();
  ASSERT_NE(agent.Stderr().find("http listening 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << agent.Stderr();
  // If connections were shared out between two listeners on this port, a single request could
  // succeed by luck; twenty make that unlikely.
  for (int i = 0; i < 20; ++i) {
    httplib::Client c("127.0.0.1", port);  // a new connection each time
    auto r = c.Get("/debug/pprof/tasks");
    // Must stop the test on failure, since the result is dereferenced next.
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 200) << "request " << i;
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

// The upload mode posts to the running agent, which forwards to the transfer server with
// its own token.
TEST_F(AgentProcess, UploadModeReachesTheTransferServerThroughTheRunningAgent) {
  test_support::ZkServer zk;
  zk.Start();
  test_support::TransferServer::Options opts;
  opts.token = "4817302956";
  test_support::TransferServer server(opts);
  // The agent reads its token from this file, so it has to be the server's for tokenOk to hold.
  // WriteConfig is not used here because it writes a different token and turns the transfer off.
  test_support::WriteTokenFile(dir_, opts.token);
  auto doc = test_support::SampleConfigJson();
  doc["zk"] = zk.ConnectString();
  doc["log"]["logdir"] = dir_.str() + "/log";
  doc["http"]["listen_port"] = test_support::FreePort();
  doc["transfer"]["addr"] = server.addr();
  std::string cfg = dir_.Write("cfg.json", doc.dump()).string();
  Subprocess agent({AgentBinary(), "-c", cfg}, dir_.str());
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << agent.Stderr();

  const std::string body =
      R"([{"Metric":"app.upload.count","Endpoint":"10.0.0.9","Tags":"k=v","Value":3,"Timestamp":1700000000,)"
      R"("MetricType":"gauge","Frequency":60}])";
  std::string out;
  // The second process reads the same configuration, and so finds the port on which the first one
  // listens.
  EXPECT_EQ(RunToEnd({AgentBinary(), "-c", cfg, "-u", "-d", body}, &out), 0);
  EXPECT_EQ(out, "success\n");
  std::vector<test_support::ReceivedSample> got;
  ASSERT_TRUE(test_support::Eventually([&] {
    // Emptied on every poll, so that a sample is not counted again from an earlier round; exactly
    // one is required below.
    got.clear();
    for (auto& r : server.Received()) {
      if (r.sample.metric() == "app.upload.count") got.push_back(r);
    }
    return !got.empty();
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].tokenOk);
  EXPECT_EQ(got[0].sample.endpoint(), "10.0.0.9");
  EXPECT_EQ(got[0].sample.tags(), "k=v");
  EXPECT_EQ(got[0].sample.value(), 3);
  EXPECT_EQ(got[0].sample.timestamp(), 1700000000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(AgentProcess, UploadMode) {
  int port = test_support::FreePort();
  std::string cfg = WriteConfig(port);
  std::string out;
  EXPECT_EQ(RunToEnd({AgentBinary(), "-c", cfg, "-u"}, &out), 1);
  EXPECT_EQ(out, "invalid input \n");

  const std::string body = R"([{"metric":"app.requests","value":1,"timestamp":1700000000}])";
  // Has to run before the stub server below takes the port, since it relies on the connection
  // failing.
  EXPECT_EQ(RunToEnd({AgentBinary(), "-c", cfg, "-u", "-d", body}, &out), 1);  // nobody listens
  EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;

  httplib::Server server;
  std::string received, content_type;
  int status = 200;
  // Runs on the server's thread. The test reads these variables and changes status only between
  // uploads, after RunToEnd has returned and the response is therefore complete.
  server.Post("/api/update", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    content_type = req.get_header_value("Content-Type");
    res.status = status;
    res.set_content(status == 200 ? "ok" : "bad metric", "text/plain");
  });
  // The call to listen blocks until stop, hence the thread; the loop after it keeps the upload
  // from arriving too early.
  std::thread t([&] { server.listen("127.0.0.1", port); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(RunToEnd({AgentBinary(), "-c", cfg, "-u", "-d", body}, &out), 0);
  EXPECT_EQ(out, "success\n");
  // The body must pass through byte for byte, not parsed and written anew.
  EXPECT_EQ(received, body);
  EXPECT_EQ(content_type, "application/json");
  status = 400;
  // A status other than 200 turns into exit status 1, with the response body shown as the reason.
  EXPECT_EQ(RunToEnd({AgentBinary(), "-c", cfg, "-u", "-d", body}, &out), 1);
  EXPECT_EQ(out, "error: bad metric\n");
  // Without this, listen would not return and the join would wait forever.
  server.stop();
  t.join();
}

}  // namespace
}  // namespace vigil
