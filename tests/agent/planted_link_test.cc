// The agent runs as root and writes into its log directory and spool directories, which
// another local user may be able to write to. A symbolic link planted there under the
// name of a file the agent is about to use must not make it write or read another file;
// and what the agent creates there is private.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "agent/start_record.h"
#include "delivery/spool_resender.h"
#include "delivery/spool_writer.h"
#include "log/logger.h"
#include "metric/metric_json.h"
#include "rpc/name_container_source.h"
#include "support/log_capture.h"
#include "support/sample_config.h"
#include "support/scoped_umask.h"
#include "support/scripted_random.h"
#include "support/stop_logger_at_exit.h"
#include "support/temp_dir.h"
#include "support/transfer_server.h"
#include "support/wait.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::TransferServer;

constexpr const char* kToken = "2468013579";
const std::string kSecret = "root:$6$secret:19000:0:99999:7:::\n";

Batch MakeBatch(const std::string& metric, int n) {
  Batch b;
  for (int i = 0; i < n; ++i) {
    auto* m = b.add_metricvalues();
    m->set_metric(metric);
    m->set_endpoint("10.1.2.3");
    m->set_value(i);
    m->set_timestamp(1700000000);
    m->set_metrictype("gauge");
  }
  return b;
}

std::string JsonLine(const std::string& metric) {
  MetricValue m;
  m.set_metric(metric);
  m.set_endpoint("10.1.2.3");
  m.set_value(1);
  m.set_timestamp(1700000000);
  m.set_metrictype("gauge");
  return *MetricValueJson(m) + "\n";
}

std::string AllFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += ReadFile(f);
  return all;
}

// One agent's worth of file-writing parts over a temporary directory, fresh for each case.
struct Env {
  Env() {
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = "10.1.2.3";
    doc["transfer"]["addr"] = server.addr();
    doc["transfer"]["gray"] = "";
    doc["transfer"]["timeout"] = 5;
    doc["resend"]["enabled"] = true;
    doc["resend"]["splittime"] = 60;
    doc["resend"]["retentiontime"] = 86400;
    doc["resend"]["datadir"] = spool.string();
    test_support::UseConfig(doc);
    fs::create_directories(logs);
    fs::create_directories(spool);
    // The file a link points to: outside the agent's directories, private to its owner,
    // holding lines that must reach neither the log nor the transfer servers.
    secret = tmp.Write("outside/secret", JsonLine("stolen") + kSecret);
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  }

  int64_t Now() const { return UnixSeconds(clock); }
  std::string SpoolName(int64_t secs) const { return (spool / std::to_string(secs)).string(); }
  std::string LogFile(int64_t idx) const { return LogName(logs.string(), "agent", ".log", idx, clock.Now()); }

  TempDir tmp;
  fs::path logs = tmp.path() / "log";
  fs::path spool = tmp.path() / "spool";
  fs::path secret;
  TransferServer server{[] {
    TransferServer::Options o;
    o.token = kToken;
    return o;
  }()};
  ManualClock clock{std::chrono::system_clock::now()};
  test_support::ScriptedRandom random;
  FileStates states{clock};
  SpoolCounters spoolCounters;
  TransferCounters counters;
  NameContainer names;
  NameContainerSource source{names};
  GrpcCache pool{source};
  TransferClient client{pool, source, kToken, counters};
  SpoolWriter writer{states, clock};
  SpoolResender resender{client, states, spoolCounters, counters, clock, random};
};

size_t LineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(PlantedLinkTest, ALinkIsNeverFollowedAndTheAgentGoesOn) {
  struct Case {
    const char* what;
    // Where the link is planted.
    std::function<std::string(Env&)> name;
    // The component at work; checks that it went on without the planted name.
    std::function<void(Env&, const std::string& link)> run;
  } cases[] = {
      {"the first log file of the day", [](Env& e) { return e.LogFile(0); },
       [](Env& e, const std::string&) {
         std::string err;
         auto r = RotateLogger::Create(e.logs.string(), "agent", ".log", 1 << 20, err, e.clock);
         ASSERT_TRUE(r) << err;
         EXPECT_EQ(r->Index(), 1);
         r->Output(kInfo, "[test] after the link");
         r->Stop();
         EXPECT_NE(ReadFile(e.LogFile(1)).find("[test] after the link\n"), std::string::npos);
       }},
      {"the next log file of a size rotation", [](Env& e) { return e.LogFile(1); },
       [](Env& e, const std::string&) {
         std::string err;
         auto r = RotateLogger::Create(e.logs.string(), "agent", ".log", 1000, err, e.clock);
         ASSERT_TRUE(r) << err;
         for (int i = 1; i <= 150; ++i) {
           // The size check on line 100 must see the 99 lines before it.
           if (i == 100) {
             ASSERT_TRUE(
                 test_support::Eventually([&] { return AllFiles(e.logs).find("line 99\n") != std::string::npos; }));
           }
           r->Output(kInfo, fmt::format("[test] line {}", i));
         }
         r->Stop();
         EXPECT_EQ(r->Index(), 2);
         EXPECT_NE(ReadFile(e.LogFile(2)).find("[test] line 150\n"), std::string::npos);
       }},
      {"fatal.log", [](Env& e) { return (e.logs / "fatal.log").string(); },
       [](Env& e, const std::string& link) {
         LogCapture log;
         RecordStart(e.logs.string());
         EXPECT_TRUE(log.WaitFor("[main] open fatal path err: open " + link + ": not the agent's own file"));
       }},
      {"a young spool file the writer would continue", [](Env& e) { return e.SpoolName(e.Now() - 30); },
       [](Env& e, const std::string& link) {
         LogCapture log;
         ASSERT_TRUE(e.writer.startToStore(e.spool.string(), MakeBatch("new", 2)));
         EXPECT_EQ(LineCount(ReadFile(e.SpoolName(e.Now()))), 2u);
         EXPECT_TRUE(log.WaitFor("[cache][getDataFileName] Skip file " + fs::path(link).filename().string()));
       }},
      {"an older spool file due for re-send", [](Env& e) { return e.SpoolName(e.Now() - 100); },
       [](Env& e, const std::string& link) {
         // An older file of our own still goes out after the link is passed over.
         std::ofstream(e.SpoolName(e.Now() - 200)) << JsonLine("older");
         LogCapture log;
         for (int pass = 0; pass < 3; ++pass) e.resender.ResendPass(e.spool.string());
         ASSERT_TRUE(e.server.WaitForSamples(1));
         EXPECT_FALSE(fs::exists(e.SpoolName(e.Now() - 200)));
         std::set<std::string> metrics;
         for (const auto& r : e.server.Received()) metrics.insert(r.sample.metric());
         EXPECT_EQ(metrics, (std::set<std::string>{"older"}));
         const std::string line = "[cache][getFileNameArr] Skip file " + fs::path(link).filename().string();
         ASSERT_TRUE(log.WaitFor(line));
         EXPECT_EQ(log.Count(line), 1u);  // once per name, not once per pass
         EXPECT_EQ(log.Count("stolen"), 0u);
       }},
      {"a spool file named in the future", [](Env& e) { return e.SpoolName(e.Now() + 2 * 86400); },
       [](Env& e, const std::string&) {
         ASSERT_TRUE(e.writer.startToStore(e.spool.string(), MakeBatch("new", 1)));
         EXPECT_EQ(LineCount(ReadFile(e.SpoolName(e.Now()))), 1u);
         e.resender.ResendPass(e.spool.string());
         EXPECT_TRUE(e.server.Received().empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    const std::string link = c.name(env);
    fs::create_symlink(env.secret, link);
    c.run(env, link);
    EXPECT_EQ(ReadFile(env.secret), JsonLine("stolen") + kSecret);
    EXPECT_EQ(test_support::EntryMode(env.secret) & 07777, 0600u);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), env.secret);
  }
}

TEST(PlantedLinkTest, WhatTheAgentCreatesIsPrivate) {
  Env env;
  test_support::ScopedUmask mask(0);  // the modes asked for are the modes seen
  const fs::path logs = env.tmp.path() / "new" / "log";
  std::string err;
  auto r = RotateLogger::Create(logs.string(), "agent", ".log", 1 << 20, err, env.clock);
  ASSERT_TRUE(r) << err;
  r->Output(kInfo, "x");
  r->Stop();
  RecordStart(logs.string());

  const fs::path main = env.tmp.path() / "data" / "spool" / "main";
  const fs::path gray = env.tmp.path() / "data" / "spool" / "gray";
  ASSERT_TRUE(env.writer.startToStore(main.string(), MakeBatch("m", 1)));
  // The other spool's directory is made when the shared file name is first used there.
  ASSERT_TRUE(env.writer.startToStore(gray.string(), MakeBatch("m", 1)));

  struct Want {
    fs::path path;
    mode_t mode;
  } wants[] = {
      {env.tmp.path() / "new", 0750},
      {logs, 0750},
      {LogName(logs.string(), "agent", ".log", 0, env.clock.Now()), 0640},
      {logs / "fatal.log", 0640},
      {env.tmp.path() / "data", 0750},
      {env.tmp.path() / "data" / "spool", 0750},
      {main, 0750},
      {main / std::to_string(env.Now()), 0600},
      {gray, 0750},
      {gray / std::to_string(env.Now()), 0600},
  };
  for (const auto& w : wants) {
    EXPECT_EQ(test_support::EntryMode(w.path) & 07777, w.mode) << w.path;
  }
}

}  // namespace
}  // namespace vigil
