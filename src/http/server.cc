#include "http/server.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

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
  s.set_pre_routing_handler([max_header](const httplib::Request& req, httplib::Response& res) -> httplib::Server::HandlerResponse {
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
  InstallRoutes(s, hooks_, guard);
}

namespace {

[[noreturn]] void ListenerFailed(const std::string& what) {
  STDLOG("[ERROR][http][StartHttp] " + what);
  std::exit(1);
}

void Serve(httplib::Server& s, const std::string& host, int64_t port) {
  if (!s.bind_to_port(host, static_cast<int>(port))) {
    ListenerFailed("listen tcp " + host + ":" + std::to_string(port) + ": bind: address unavailable or in use");
  }
  if (!s.listen_after_bind()) ListenerFailed("serve " + host + ":" + std::to_string(port) + ": stopped");
}

}  // namespace

void StartHttp(HttpHooks hooks) {
  auto cfg = Config();
  if (!cfg->http.enabled) return;
  const int64_t port = cfg->http.listen_port;
  const std::string ip = cfg->ip.Get();
  const std::string host_addr = ip + ":" + std::to_string(port);
  const std::string loop_addr = "127.0.0.1:" + std::to_string(port);

  static HttpApi api(std::move(hooks), LimitsFromConfig());
  static httplib::Server host_server, loop_server;
  api.Install(host_server, false);
  api.Install(loop_server, true);

  STDLOG("[INFO][http][StartHttp] http listening", host_addr, loop_addr);
  // The library binds with SO_REUSEPORT: a host address of 127.0.0.1 would not fail but
  // share the port, and the kernel would hand half the local connections to the host
  // listener, which refuses the loopback-only routes. The loopback listener covers it.
  if (ip != "127.0.0.1") std::thread([ip, port] { Serve(host_server, ip, port); }).detach();
  Serve(loop_server, "127.0.0.1", port);
}

}  // namespace vigil
