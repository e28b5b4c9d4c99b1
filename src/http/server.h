#pragma once
// The local HTTP API: the same route table on the loopback listener and on the host's
// own address. Routes that change the running agent (configuration switches, reload,
// profiling) answer only on the loopback listener, and there only to root and to the
// agent's own user.
#include <absl/status/status.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/runtime_config.h"
#include "http/limits.h"
#include "http/relay_routes.h"
#include "http/router.h"
#include "procfs/host_root.h"
#include "util/task_group.h"

namespace vigil {

class EventListener;

// What the routes read from the rest of the agent; an empty hook answers 503.
struct HttpHooks {
  // The configuration in force: shown by "/api/config", changed by the switches and the
  // reload.
  RuntimeConfig* config = &ProcessConfig();
  // Whether the ZooKeeper sessions carry the credential of zk.auth: "/api/config" shows
  // this much of it, never the credential.
  bool zk_auth = false;
  // Where the kernel-log monitor reads ("file" or "journal"; empty before it has chosen):
  // "/api/config" shows it as klog.source_in_force.
  std::function<std::string()> klog_source;
  std::function<std::string()> metrics_text;           // Prometheus text exposition
  std::function<nlohmann::json()> stats;               // self statistics document
  std::function<nlohmann::ordered_json()> disk_cache;  // disk statistics history
  std::function<nlohmann::ordered_json()> proc_cache;  // CPU statistics history
  HttpHandler update;                                  // POST /api/update
  HttpHandler upload;                                  // POST /api/upload
  // Where the kernel's socket tables are read to find who holds the other end of a
  // loopback connection: the agent's own /proc.
  HostRoot sockets;
  // What the relay listener's routes call.
  RelayCalls relay;
};

// The address the attached guest machines reach this host at.
inline constexpr const char* kRelayHost = "192.168.101.1";

// Limits from the configuration's optional http keys, defaults elsewhere.
HttpLimits LimitsFrom(const HttpConfig& http);

class HttpApi {
 public:
  explicit HttpApi(HttpHooks hooks, HttpLimits limits = {});
  // The routes of one listener: on the host address the administrative routes answer
  // 403; on loopback they answer only to root and the agent's own user.
  HttpRouter Routes(bool loopback) const;
  // A listener with the routes and the limits; Bind and Serve it.
  std::unique_ptr<EventListener> Listener(bool loopback) const;
  // The relay listener: its own routes, the same limits.
  std::unique_ptr<EventListener> RelayListener() const;

 private:
  HttpHooks hooks_;
  HttpLimits limits_;
};

// The API's listeners: the loopback one and, unless the host address is 127.0.0.1 itself,
// one on the host address; and the relay listener on `relay_host` (none when empty), with
// its own routes and the API's bounds. Each is served on a task of its own. Stop() (or a
// stop of their task group) closes them all.
class HttpService {
 public:
  HttpService(HttpHooks hooks, HttpLimits limits, std::string relay_host = kRelayHost);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Binds both listeners on `port` and starts serving them in `tasks`. A listener that
  // cannot bind is an error with its line already written to standard error; so is one
  // that stops serving while not asked to, reported through `on_failure` (the agent ends
  // with status 1 in both cases). The relay listener is not: it is bound only on hosts
  // that own its address, and its failures are logged.
  absl::Status Start(const std::string& ip, int64_t port, TaskGroup& tasks,
                     std::function<void(const absl::Status&)> on_failure);
  void Stop();

  // The relay listener's port (0 when it is not bound), for tests.
  int RelayPortForTest() const;
  // Makes the API's listeners (not the relay's) stop serving as on a polling failure.
  void FailListenersForTest();

 private:
  struct Listener;

  // Binds the relay listener and serves it in `tasks`; failures are logged only.
  void StartRelay(const std::string& host_addr, int64_t port, TaskGroup& tasks);

  HttpApi api_;
  const std::string relay_host_;
  Listener* relay_ = nullptr;                         // one of listeners_
  std::vector<std::unique_ptr<Listener>> listeners_;  // bound and served
};

}  // namespace vigil
