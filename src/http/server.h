#pragma once
// The local HTTP API: the same route table on the loopback listener and on the host's
// own address. Routes that change the running agent (configuration switches, reload,
// profiling) answer only on the loopback listener.
#include <absl/status/status.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/task_group.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vigil {

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// What the routes read from the rest of the agent; an empty hook answers 503.
struct HttpHooks {
  std::function<std::string()> metrics_text;           // Prometheus text exposition
  std::function<nlohmann::json()> stats;               // self statistics document
  std::function<nlohmann::ordered_json()> disk_cache;  // disk statistics history
  std::function<nlohmann::ordered_json()> proc_cache;  // CPU statistics history
  HttpHandler update;                                  // POST /api/update
  HttpHandler upload;                                  // POST /api/upload
};

struct HttpLimits {
  size_t max_body_bytes = 32u << 20;
  size_t max_header_bytes = 64u << 10;
  int idle_timeout_seconds = 60;  // a request that stalls this long is dropped
  // Between requests a kept-alive connection keeps one of the workers waiting, so it is
  // closed after this long without a next request (or the idle timeout, if shorter).
  int keep_alive_seconds = 5;
  int worker_threads = 8;
};

// Limits from the configuration's optional http keys, defaults elsewhere.
HttpLimits LimitsFromConfig();

class HttpApi {
 public:
  explicit HttpApi(HttpHooks hooks, HttpLimits limits = {});
  // Puts the route table, the error replies and the limits on `server`.
  void Install(httplib::Server& server, bool loopback) const;

 private:
  HttpHooks hooks_;
  HttpLimits limits_;
};

// The API's listeners: the loopback one and, unless the host address is 127.0.0.1 itself,
// one on the host address, each served on a task of its own. Stop() (or a stop of their
// task group) closes both.
class HttpService {
 public:
  HttpService(HttpHooks hooks, HttpLimits limits);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Binds both listeners on `port` and starts serving them in `tasks`. A listener that
  // cannot bind is an error with its line already written to standard error; so is one
  // that stops serving while not asked to, reported through `on_failure` (the agent ends
  // with status 1 in both cases).
  absl::Status Start(const std::string& ip, int64_t port, TaskGroup& tasks,
                     std::function<void(const absl::Status&)> on_failure);
  void Stop();

 private:
  struct Listener;

  HttpApi api_;
  std::vector<std::unique_ptr<Listener>> listeners_;  // bound and served
};

}  // namespace vigil
