/*
 * Fills a router with the handlers of the local API. InstallRoutes adds the administrative routes
 * through InstallAdminRoutes, which can also be called alone with a guard that refuses, then the
 * read-only views and the push routes. Handlers copy the hooks they need, so the HttpHooks object
 * may go away after installation, but the RuntimeConfig behind the raw pointer must outlive the
 * router. A missing configuration, stats, metrics or push hook leaves its route in place,
 * answering 503.
 */
#include "http/routes.h"

#include <httplib.h>

#include "commit_id.h"
#include "config/config_loader.h"
#include "config/global_config.h"
#include "http/config_json.h"
#include "http/json_reply.h"
#include "http/profiling.h"
#include "log/logger.h"
#include "log/std_logger.h"
#include "metric/catalogue.h"
#include "util/version.h"

namespace vigil {

using nlohmann::json;

const char* CommitId() { return VIGIL_COMMIT_ID; }

namespace {

// Categories in lexical order (the catalogue is sorted); descriptions in record order.
nlohmann::ordered_json CatalogueJson() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [category, list] : MetricOverview()) {
    // A category without a list is shown as null, which keeps it apart from one whose list is
    // empty and shown as [].
    if (!list) {
      j[category] = nullptr;
      continue;
    }
    auto arr = nlohmann::ordered_json::array();
    // Each inner pair starts with a string, so nlohmann builds an object from the outer braces,
    // with the three members in this order.
    for (const auto& d : *list) arr.push_back({{"Name", d.Name}, {"NameCHN", d.NameCHN}, {"Annotation", d.Annotation}});
    j[category] = arr;
  }
  return j;
}

// The configuration with "zk_auth" right after "zk": whether the ZooKeeper sessions carry
// a credential.
nlohmann::ordered_json WithZkAuth(const nlohmann::ordered_json& config, bool zk_auth) {
  // ordered_json appends new keys at the end, so the object is copied member by member to get
  // "zk_auth" into the middle. Without a "zk" key it is not added at all.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [key, value] : config.items()) {
    j[key] = value;
    if (key == "zk") j["zk_auth"] = zk_auth;
  }
  return j;
}

// The hook runs on each request, so the reply shows the state of that moment. An empty hook is
// tested before the call, because calling an empty std::function throws.
HttpHandler FromHook(std::function<json()> hook) {
  return [hook](const httplib::Request&, httplib::Response& res) {
    if (!hook) return ReplyText(res, 503, "not available\n");
    ReplyJson(res, 200, hook());
  };
}

}  // namespace

HttpHandler RefusedOffLoopback() {
  return [](const httplib::Request&, httplib::Response& res) {
    ReplyJson(res, 403, json{{"error", "this route is served on 127.0.0.1 only"}});
  };
}

void InstallAdminRoutes(HttpRouter& s, const std::function<HttpHandler(HttpHandler)>& guard, RuntimeConfig* config) {
  InstallProfiling(s, guard);
  // A switch sets a run-time value until the next reload.
  auto config_switch = [config](std::string& (*key)(GlobalConfig&)) -> HttpHandler {
    // key is a plain function pointer that picks the field to change, which is why the lambdas
    // passed in below capture nothing. It returns a reference into the configuration that Change
    // hands to the callback, so the assignment writes the field itself.
    return [config, key](const httplib::Request& req, httplib::Response& res) {
      if (!config) return ReplyText(res, 503, "not available\n");
      // With no "addr" parameter cpp-httplib returns an empty string, which is stored and echoed
      // like any other value.
      std::string addr = req.get_param_value("addr");
      config->Change([&](GlobalConfig& c) { key(c) = addr; });
      ReplyJson(res, 200, json(addr));
    };
  };
  s.Get("/debug/transfer", guard(config_switch([](GlobalConfig& c) -> std::string& { return c.transfer.ns; })));
  s.Get("/debug/zk", guard(config_switch([](GlobalConfig& c) -> std::string& { return c.zk; })));
  s.Get("/api/reload", guard([config](const httplib::Request&, httplib::Response& res) {
          if (!config) return ReplyText(res, 503, "not available\n");
          // A reload that fails changes nothing: the running configuration and the open
          // log stay, and the caller gets the loader's message.
          auto refused = [&res](const absl::Status& st) {
            const std::string msg(st.message());
            STDLOG(msg);
            ERROR("[http][router] reload config failed, the running configuration stays: " + msg);
            ReplyJson(res, 500, json{{"error", msg}});
          };
          // The order matters: the file is read first, then the logger is set up, and the
          // configuration changes last, so either failure returns before config is touched.
          absl::StatusOr<ConfigPtr> loaded = ReadConfigFile(ConfigFile(), true);
          if (!loaded.ok()) return refused(loaded.status());
          const LogConfig& log = (*loaded)->log;
          // Written before InitLogger, so this line still goes through the logger as it was before
          // the reload.
          INFO("[http][router] reload config,set the loglevel to", log.loglevel);
          absl::Status st = InitLogger(log.logdir, log.logprefix, log.logsuffix, log.logsize, log.loglevel);
          if (!st.ok()) return refused(st);
          // Only the reloadable keys change; the address learned at start survives a file
          // that gives none, since samples without an endpoint would be lost.
          if (std::string kept = config->Reload(**loaded); !kept.empty()) INFO("[http][router] reload config:", kept);
          ReplyText(res, 200, "ok");
        }));
}

void InstallRoutes(HttpRouter& s, const HttpHooks& hooks, const HttpLimits& limits,
                   const std::function<HttpHandler(HttpHandler)>& guard) {
  InstallAdminRoutes(s, guard, hooks.config);

  s.Get("/api", [](const httplib::Request&, httplib::Response& res) {
    ReplyJson(res, 200,
              json{{"/api/config", "查看配置文件"},
                   {"/api/collect", "查看所有的监控项"},
                   {"/api/metrics", "获取监控数据"},
                   {"/api/update", "上传监控数据"},
                   {"/api/upload", "上传监控数据(新)"},
                   {"/api/stats", "查看统计信息"},
                   {"/api/version", "查看版本信息"},
                   {"/api/reload", "重新加载配置"},
                   {"/api/cache", "缓存查询"},
                   {"/debug/pprof", "pprof性能检测"},
                   {"/debug/transfer", "用于配置动态修改调试"},
                   {"/debug/zk", "用于配置动态修改zk地址"}});
  });
  s.Get("/api/config", [limits, config = hooks.config, zk_auth = hooks.zk_auth, klog_source = hooks.klog_source](
                           const httplib::Request&, httplib::Response& res) {
    ConfigPtr cfg = config ? config->Current() : nullptr;
    // A missing RuntimeConfig and one that has no current configuration end alike here.
    if (!cfg) return ReplyText(res, 503, "not available\n");
    auto j = WithZkAuth(ConfigToJson(*cfg), zk_auth);
    // Has to come before the reference to "http" below: ordered_json keeps its members in a
    // vector, and adding "klog" afterwards could move them and leave that reference dangling.
    if (klog_source) j["klog"]["source_in_force"] = klog_source();
    // The optional bounds as the listener applies them, never an unset 0.
    auto& http = j["http"];
    http["max_body_bytes"] = limits.max_body_bytes;
    http["max_header_bytes"] = limits.max_header_bytes;
    http["idle_timeout"] = limits.idle_timeout_seconds;
    ReplyJson(res, 200, j);
  });
  s.Get("/api/collect", [](const httplib::Request&, httplib::Response& res) { ReplyJson(res, 200, CatalogueJson()); });
  s.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    ReplyJson(res, 200, json{{"commitNo", CommitId()}, {"status", "running"}, {"version", kVersion}});
  });
  s.Get("/api/stats", FromHook(hooks.stats));
  s.Get("/api/metrics", [hook = hooks.metrics_text](const httplib::Request&, httplib::Response& res) {
    if (!hook) return ReplyText(res, 503, "not available\n");
    res.status = 200;
    // Set directly on the response, because the Prometheus text format has a content type of its
    // own that names the format version.
    res.set_content(hook(), "text/plain; version=0.0.4; charset=utf-8");
  });
  s.Get("/api/cache",
        [disk = hooks.disk_cache, proc = hooks.proc_cache](const httplib::Request& req, httplib::Response& res) {
          std::string type = req.get_param_value("type");
          // An unknown type and a known type without its hook fall through alike, to a 200 with
          // the JSON string "No this Map" and not a 503.
          if (type == "disk" && disk) return ReplyJson(res, 200, disk());
          if (type == "proc" && proc) return ReplyJson(res, 200, proc());
          ReplyJson(res, 200, json("No this Map"));
        });
  auto push = [](HttpHandler h) -> HttpHandler {
    // Decided at installation: an empty hook is replaced by a handler that answers 503, so the
    // router does not hold an empty function for the push routes.
    if (h) return h;
    return [](const httplib::Request&, httplib::Response& res) { ReplyText(res, 503, "not available\n"); };
  };
  s.Post("/api/update", push(hooks.update));
  s.Post("/api/upload", push(hooks.upload));
}

}  // namespace vigil
