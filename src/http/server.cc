#include "http/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "config/global_config.h"
#include "http/json_reply.h"
#include "http/routes.h"
#include "log/std_logger.h"

namespace vigil {

namespace {
constexpr size_t kKeepAliveRequests = 1000;
}  // namespace

HttpLimits LimitsFromConfig() {
  HttpLimits l;
  auto cfg = Config();
  if (!cfg) return l;
  if (cfg->http.max_body_bytes > 0) l.max_body_bytes = static_cast<size_t>(cfg->http.max_body_bytes);
  if (cfg->http.max_header_bytes > 0) l.max_header_bytes = static_cast<size_t>(cfg->http.max_header_bytes);
  if (cfg->http.idle_timeout > 0) l.idle_timeout_seconds = static_cast<int>(cfg->http.idle_timeout);
  return l;
}

HttpApi::HttpApi(HttpHooks hooks, HttpLimits limits) : hooks_(std::move(hooks)), limits_(limits) {}

void HttpApi::Install(httplib::Server& s, bool loopback) const {
  const int workers = limits_.worker_threads;
  s.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
  s.set_payload_max_length(limits_.max_body_bytes);
  // Replies are small and written in pieces; without this Nagle's delay meets the
  // client's delayed acknowledgement on every request.
  s.set_tcp_nodelay(true);
  s.set_keep_alive_timeout(std::min(limits_.keep_alive_seconds, limits_.idle_timeout_seconds));
  // The library's default closes a connection after five requests: a busy local program
  // would connect anew for every fifth push.
  s.set_keep_alive_max_count(kKeepAliveRequests);
  s.set_read_timeout(limits_.idle_timeout_seconds, 0);
  s.set_write_timeout(limits_.idle_timeout_seconds, 0);

  const size_t max_header = limits_.max_header_bytes;
  s.set_pre_routing_handler(
      [max_header](const httplib::Request& req, httplib::Response& res) -> httplib::Server::HandlerResponse {
        size_t total = req.target.size();
        for (const auto& [k, v] : req.headers) total += k.size() + v.size() + 4;
        if (total > max_header) {
          ReplyText(res, 431, "request headers too large\n");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });

  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown fault";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    STDLOGF("[http][recovery] handler fault on %s %s: %s", req.method, req.path, what);
    res.status = 500;
    res.body.clear();
    res.headers.clear();
  });

  s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if (res.status != 404 || !res.body.empty()) {
      if (res.status == 413 && res.body.empty()) ReplyText(res, 413, "request body too large\n");
      return httplib::Server::HandlerResponse::Unhandled;
    }
    const auto& paths = GetRoutePaths();
    const std::string& p = req.path;
    std::string other = (!p.empty() && p.back() == '/') ? p.substr(0, p.size() - 1) : p + "/";
    if (req.method == "GET" && p.size() > 1 && paths.count(other)) {
      res.status = 301;
      res.set_header("Location", other);
      res.set_content("<a href=\"" + other + "\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    ReplyText(res, 404, "404 page not found");
    return httplib::Server::HandlerResponse::Handled;
  }));

  auto guard = [loopback](HttpHandler h) -> HttpHandler {
    if (loopback) return h;
    return [](const httplib::Request&, httplib::Response& res) {
      ReplyJson(res, 403, nlohmann::json{{"error", "this route is served on 127.0.0.1 only"}});
    };
  };
  InstallRoutes(s, hooks_, limits_, guard);
}

namespace {

absl::Status ListenerFailed(const std::string& what) {
  STDLOG("[ERROR][http][StartHttp] " + what);
  return absl::UnavailableError(what);
}

}  // namespace

struct HttpService::Listener {
  httplib::Server server;
  std::string where;
  std::atomic<bool> done{false};
};

HttpService::HttpService(HttpHooks hooks, HttpLimits limits) : api_(std::move(hooks), limits) {}

HttpService::~HttpService() { Stop(); }

void HttpService::Stop() {
  // A stop that comes before the listener has started serving is lost by the library:
  // repeat it until the serving task has returned.
  for (auto& l : listeners_) {
    while (!l->done.load()) {
      l->server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

absl::Status HttpService::Start(const std::string& ip, int64_t port, TaskGroup& tasks,
                                std::function<void(const absl::Status&)> on_failure) {
  const std::string host_addr = ip + ":" + std::to_string(port);
  const std::string loop_addr = "127.0.0.1:" + std::to_string(port);
  STDLOG("[INFO][http][StartHttp] http listening", host_addr, loop_addr);
  // The library binds with SO_REUSEPORT: a host address of 127.0.0.1 would not fail but
  // share the port, and the kernel would hand half the local connections to the host
  // listener, which refuses the loopback-only routes. The loopback listener covers it.
  std::vector<std::pair<std::string, bool>> listeners = {{"127.0.0.1", true}};
  if (ip != "127.0.0.1") listeners.insert(listeners.begin(), {ip, false});
  std::vector<std::unique_ptr<Listener>> bound;
  for (const auto& [host, loopback] : listeners) {
    auto l = std::make_unique<Listener>();
    l->where = host + ":" + std::to_string(port);
    api_.Install(l->server, loopback);
    if (!l->server.bind_to_port(host, static_cast<int>(port))) {
      return ListenerFailed("listen tcp " + l->where + ": bind: address unavailable or in use");
    }
    bound.push_back(std::move(l));
  }
  for (auto& l : bound) {
    Listener* raw = l.get();
    listeners_.push_back(std::move(l));
    tasks.Spawn("http", [raw, on_failure](std::stop_token stop) {
      std::stop_callback close(stop, [raw] { raw->server.stop(); });
      if (!stop.stop_requested() && !raw->server.listen_after_bind() && !stop.stop_requested()) {
        absl::Status st = ListenerFailed("serve " + raw->where + ": stopped");
        if (on_failure) on_failure(st);
      }
      raw->done.store(true);
    });
  }
  return absl::OkStatus();
}

}  // namespace vigil
