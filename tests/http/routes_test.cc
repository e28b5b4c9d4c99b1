/*
 * Drives the agent's HTTP API through real loopback sockets and checks status codes, content types
 * and exact reply text. The fixture installs a sample configuration for the process, fills the
 * hooks with fixed answers and serves one HttpApi on two listeners, so Loop() and Host() differ in
 * the flag given to Listener. Tests that change settings read them back through Config(), which is
 * shared state, so SetUp installs the sample anew before each fixture test. Where key order
 * matters the raw body is compared, because parsing into json sorts the keys.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <regex>

#include "config/config_loader.h"
#include "config/global_config.h"
#include "config/runtime_config.h"
#include "http/json_reply.h"
#include "http/server.h"
#include "support/sample_config.h"
#include "support/served_listener.h"
#include "support/temp_dir.h"

namespace vigil {
namespace {

using nlohmann::json;

// One API on two event listeners on loopback ports: the loopback listener and a stand-in
// for the host listener.
class ApiTest : public ::testing::Test {
 protected:
  // No hooks.config is set here, and the switch tests see their changes through Config(), so this
  // API works on the process-wide configuration installed below.
  void SetUp() override {
    auto doc = test_support::SampleConfigJson();
    doc["zk"] = "127.0.0.1:2181";
    test_support::UseConfig(doc);
    HttpHooks hooks;
    hooks.stats = [] { return json{{"ok", 1}}; };
    // These fixed documents come back word for word in CacheByType; ordered_json keeps keys in
    // insertion order.
    hooks.disk_cache = [] {
      return nlohmann::ordered_json{{"sda", nlohmann::ordered_json::array({nlohmann::ordered_json{{"Major", 8}}})}};
    };
    hooks.proc_cache = [] {
      // object() is spelled out because an empty pair of braces would make a JSON null, and the
      // reply would not be [{},{}].
      return nlohmann::ordered_json::array({nlohmann::ordered_json::object(), nlohmann::ordered_json::object()});
    };
    hooks.metrics_text = [] { return std::string("# TYPE x gauge\nx 1\n"); };
    // The configuration test expects these two numbers back from /api/config, so change them
    // together with it.
    HttpLimits limits;
    limits.max_body_bytes = 1024;
    limits.max_header_bytes = 2048;
    api_ = std::make_unique<HttpApi>(hooks, limits);
    loop_ = std::make_unique<test_support::ServedListener>(api_->Listener(true));
    host_ = std::make_unique<test_support::ServedListener>(api_->Listener(false));
  }
  httplib::Client Loop() { return httplib::Client("127.0.0.1", loop_->port()); }
  httplib::Client Host() { return httplib::Client("127.0.0.1", host_->port()); }

  // Members are destroyed in reverse order, so both listeners go before the API they serve.
  std::unique_ptr<HttpApi> api_;
  std::unique_ptr<test_support::ServedListener> loop_, host_;
};

TEST_F(ApiTest, IndexListsTheTwelveRoutesInOrder) {
  auto r = Loop().Get("/api");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto j = json::parse(r->body);
  EXPECT_EQ(j.size(), 12u);
  EXPECT_EQ(j["/debug/zk"], "用于配置动态修改zk地址");
  // rfind at position 0 can match nowhere but at the start, so a result of 0 means the body begins
  // with this text.
  EXPECT_EQ(r->body.rfind("{\"/api/cache\":\"缓存查询\",\"/api/collect\"", 0), 0u) << r->body;
}

TEST_F(ApiTest, VersionCarriesTheCommitId) {
  auto r = Loop().Get("/api/version");
  ASSERT_TRUE(r);
  auto j = json::parse(r->body);
  EXPECT_EQ(j["version"], "2.4.8");
  EXPECT_EQ(j["status"], "running");
  // regex_match has to cover the whole string, so exactly 40 lowercase hex digits pass and a
  // shortened id fails.
  EXPECT_TRUE(std::regex_match(j["commitNo"].get<std::string>(), std::regex("[0-9a-f]{40}")));
  EXPECT_EQ(r->body.find("{\"commitNo\""), 0u);
}

TEST_F(ApiTest, ConfigShowsEveryFieldWithThePluginSectionCapitalised) {
  auto r = Loop().Get("/api/config");
  ASSERT_TRUE(r);
  auto j = json::parse(r->body);
  EXPECT_TRUE(j.contains("Plugin"));
  EXPECT_FALSE(j.contains("plugin"));
  // operator[] yields null for an absent key, and null equals neither "" nor [], so these checks
  // also prove that empty settings are shown and not dropped.
  EXPECT_EQ(j["transfer"]["gray"], "");
  EXPECT_EQ(j["heartbeat"]["addr"], "");
  EXPECT_EQ(j["collector"]["filesys"]["mountPoint"]["whitelist"], json::array());
  EXPECT_EQ(j["http"]["listen_port"], 1988);
  // The optional bounds are unset in the file: shown as the listener applies them.
  EXPECT_EQ(j["http"]["max_body_bytes"], 1024);
  EXPECT_EQ(j["http"]["max_header_bytes"], 2048);
  // SetUp sets no idle limit, so 60 is a default and not one of the fixture's numbers.
  EXPECT_EQ(j["http"]["idle_timeout"], 60);
  EXPECT_EQ(r->body.rfind("{\"ip\":", 0), 0u);
}

// Whether the ZooKeeper sessions carry a credential is shown right after "zk"; the
// credential itself is not the API's to know.
TEST_F(ApiTest, ConfigShowsWhetherZooKeeperAuthIsInForce) {
  // Each pass builds its own API and listener, because the flag travels in the hooks given to the
  // constructor. The fixture still supplies the configuration, hence the 2181 address in the
  // expected text.
  for (bool in_force : {false, true}) {
    HttpHooks hooks;
    hooks.zk_auth = in_force;
    HttpApi api(hooks);
    test_support::ServedListener listener(api.Listener(true));
    auto r = httplib::Client("127.0.0.1", listener.port()).Get("/api/config");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["zk_auth"], in_force);
    EXPECT_NE(r->body.find(std::string("\"zk\":\"127.0.0.1:2181\",\"zk_auth\":") + (in_force ? "true" : "false")),
              std::string::npos)
        << r->body;
  }
}

TEST_F(ApiTest, CollectListsTenCategories) {
  auto r = Loop().Get("/api/collect");
  ASSERT_TRUE(r);
  auto j = json::parse(r->body);
  // Count before indexing: operator[] adds an absent key and would change the size.
  EXPECT_EQ(j.size(), 10u);
  EXPECT_TRUE(j["net"].is_null());
  EXPECT_EQ(j["process"].size(), 10u);
  EXPECT_NE(r->body.find("{\"Name\":\"sys.host.cpu.usage\",\"NameCHN\":"), std::string::npos);
}

// An unknown type and no type at all are both answered with status 200 and a JSON string, so the
// expected text includes the quotes.
TEST_F(ApiTest, CacheByType) {
  struct Case {
    const char* query;
    std::string body;
  } cases[] = {{"?type=disk", R"({"sda":[{"Major":8}]})"},
               {"?type=proc", "[{},{}]"},
               {"?type=mem", "\"No this Map\""},
               {"", "\"No this Map\""}};
  for (const auto& c : cases) {
    auto r = Loop().Get(std::string("/api/cache") + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body) << c.query;
  }
}

TEST_F(ApiTest, SwitchesChangeTheRunningConfigurationOnlyFromLoopback) {
  auto r = Host().Get("/debug/zk?addr=10.9.9.9:2181");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // The refused request carried a valid address, so an unchanged value shows that the refusal came
  // before any effect.
  EXPECT_EQ(Config()->zk, "127.0.0.1:2181");
  for (const char* p : {"/debug/transfer?addr=/x", "/api/reload", "/debug/pprof/heap", "/debug/pprof/"}) {
    auto h = Host().Get(p);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 403) << p;
  }

  // Port 2182 differs from the 2181 set in SetUp, so a switch without effect would be noticed.
  r = Loop().Get("/debug/zk?addr=127.0.0.1:2182");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "\"127.0.0.1:2182\"");
  EXPECT_EQ(Config()->zk, "127.0.0.1:2182");
  // Without addr the switch still applies: the empty value is stored in transfer.ns and echoed as
  // an empty JSON string.
  r = Loop().Get("/debug/transfer");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"\"");
  EXPECT_EQ(Config()->transfer.ns, "");
  // Reading routes stay open on the host listener.
  r = Host().Get("/api/version");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A reload that fails keeps the agent serving with the running record and answers with
// the loader's message, for a broken file and for a log directory that cannot be opened.
TEST_F(ApiTest, AFailedReloadKeepsTheRunningConfigurationAndAnswersWithTheReason) {
  test_support::TempDir dir;
  auto broken = test_support::SampleConfigJson();
  broken["package"]["size"] = 1.5;
  auto unwritable_log = test_support::SampleConfigJson();
  // A regular file stands where a parent directory is needed, so creating the log directory fails
  // even for root, which a permission bit would not ensure.
  dir.Write("not-a-dir", "x");
  unwritable_log["log"]["logdir"] = (dir.path() / "not-a-dir" / "log").string();
  struct Case {
    const char* name;
    nlohmann::ordered_json doc;
    std::string message;
  } cases[] = {
      {"broken.json", broken,
       "[ERROR][config][LoadConfig] parse config file: " + (dir.path() / "broken.json").string() +
           " fail: cannot unmarshal number 1.5 into field package.size of type int64"},
      {"nolog.json", unwritable_log, "Init Logger fail: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(c.name, c.doc.dump()).string();
    auto before = Config();
    (void)LoadConfig(path, false);  // makes it the file a reload reads
    // The load may have published a new record, so the earlier one is put back; the path to reload
    // stays set, as the next line confirms.
    ProcessConfig().Reset(before);
    ASSERT_EQ(ConfigFile(), path);

    ::testing::internal::CaptureStderr();
    auto r = Loop().Get("/api/reload");
    // The capture redirects the file descriptor, so it also holds what the listener's thread
    // writes while it handles the request.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    const std::string error = json::parse(r->body).at("error");
    // Just the start is compared, because the logger's message goes on with a reason that is not
    // pinned here.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // This compares pointers: the very same record must still be in force, not an equal copy.
    EXPECT_EQ(Config(), before);
    r = Loop().Get("/api/version");  // still serving
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(ApiTest, ProfilingAndMetrics) {
  auto r = Loop().Get("/debug/pprof/tasks");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("task "), std::string::npos);
  r = Loop().Post("/debug/pprof/symbol", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = Loop().Get("/api/metrics");
  ASSERT_TRUE(r);
  // The hook's text is passed on as it is, with real line breaks and no JSON quoting.
  EXPECT_EQ(r->body, "# TYPE x gauge\nx 1\n");
}

TEST(JsonReply, EscapesMarkupAndSortsMapKeys) {
  EXPECT_EQ(JsonText(json{{"b", "<a&b>"}, {"a", 1}}), R"({"a":1,"b":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(JsonText(json("中文")), "\"中文\"");
}

}  // namespace
}  // namespace vigil
