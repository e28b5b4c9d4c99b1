// "/api/reload" through the real listener, on a configuration handed to the routes: it
// reopens the logger, changes the reloadable keys only, ends the /debug switches and
// keeps the address the agent learned when the file gives none.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config_loader.h"
#include "config/runtime_config.h"
#include "http/server.h"
#include "log/logger.h"
#include "support/sample_config.h"
#include "support/served_listener.h"
#include "support/stop_logger_at_exit.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;

std::string LogText(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

TEST(ReloadRoute, KeepsTheLearnedAddressAndChangesOnlyTheReloadableKeys) {
  test_support::TempDir dir;
  auto doc = test_support::SampleConfigJson();
  doc["ip"] = "";
  doc["log"]["logdir"] = (dir.path() / "log").string();
  doc["log"]["loglevel"] = "INFO";
  const fs::path file = dir.Write("cfg.json", doc.dump());
  absl::StatusOr<ConfigPtr> started = ReadConfigFile(file.string(), false);
  ASSERT_TRUE(started.ok()) << started.status();
  RuntimeConfig config(*started);
  config.SetLearnedIp("10.7.7.10");

  HttpHooks hooks;
  hooks.config = &config;
  HttpApi api(hooks);
  test_support::ServedListener served(api.Listener(true));
  httplib::Client c("127.0.0.1", served.port());
  auto r = c.Get("/debug/zk?addr=10.0.0.1:2181");
  ASSERT_TRUE(r);
  EXPECT_EQ(config.Current()->zk, "10.0.0.1:2181");

  // The operator edits a reloadable key and one read only at start.
  doc["package"]["size"] = 77;
  doc["package"]["queuelen"] = 4242;
  std::ofstream(file) << doc.dump();
  r = c.Get("/api/reload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");

  const ConfigPtr now = config.Current();
  EXPECT_EQ(now->ip, "10.7.7.10");
  EXPECT_EQ(now->package.size, 77);
  EXPECT_EQ(now->package.queuelen, (*started)->package.queuelen);
  EXPECT_EQ(now->zk, doc["zk"].get<std::string>());
  r = c.Get("/api/config");
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(r->body).at("ip"), "10.7.7.10");
  EXPECT_TRUE(test_support::Eventually([&] {
    return LogText(dir.path() / "log")
               .find(
                   "[INFO][http][router] reload config: the file gives no ip, keeping the learned address 10.7.7.10") !=
           std::string::npos;
  })) << LogText(dir.path() / "log");
}

}  // namespace
}  // namespace vigil
