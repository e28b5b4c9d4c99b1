/*
 * Builds the API's listeners and runs them from bind to stop. HttpApi makes a router for each
 * listener and wraps it in an EventListener; HttpService binds these, serves each in a task of its
 * own and stops them. The loopback flag travels from Start through Listener to Routes, where it
 * decides whether the administrative handlers are wrapped for the owner or refused. The tasks use
 * raw pointers into listeners_, so Stop waits for the done flag of each before the service is
 * destroyed.
 */
#include "http/server.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "config/global_config.h"
#include "http/event_listener.h"
#include "http/peer_user.h"
#include "http/relay_routes.h"
#include "http/routes.h"
#include "log/logger.h"
#include "log/std_logger.h"

namespace vigil {

// A bound of 0 or less counts as unset and keeps the default of HttpLimits. The test has to
// precede the cast, since a negative value cast to size_t would become a huge bound.
HttpLimits LimitsFrom(const HttpConfig& http) {
  HttpLimits l;
  if (http.max_body_bytes > 0) l.max_body_bytes = static_cast<size_t>(http.max_body_bytes);
  if (http.max_header_bytes > 0) l.max_header_bytes = static_cast<size_t>(http.max_header_bytes);
  if (http.idle_timeout > 0) l.idle_timeout_seconds = static_cast<int>(http.idle_timeout);
  return l;
}

namespace {

// The relay names this host by the address in force unless told otherwise.
HttpHooks WithRelayAddress(HttpHooks hooks) {
  if (!hooks.relay.host_ip && hooks.config != nullptr) {
    // Reads the current configuration at each call, so a later change of address is seen by the
    // relay. The pointer is captured raw: the RuntimeConfig must outlive the hooks.
    hooks.relay.host_ip = [config = hooks.config] {
      ConfigPtr cfg = config->Current();
      return cfg ? cfg->ip : std::string();
    };
  }
  return hooks;
}

}  // namespace

HttpApi::HttpApi(HttpHooks hooks, HttpLimits limits) : hooks_(WithRelayAddress(std::move(hooks))), limits_(limits) {}

HttpRouter HttpApi::Routes(bool loopback) const {
  HttpRouter router;
  // Off loopback the handler is dropped and the refusal installed in its place, so the path
  // answers 403 there and not 404.
  auto guard = [loopback, sockets = hooks_.sockets](HttpHandler h) -> HttpHandler {
    if (loopback) return OwnerOnly(std::move(h), sockets);
    return RefusedOffLoopback();
  };
  InstallRoutes(router, hooks_, limits_, guard);
  return router;
}

std::unique_ptr<EventListener> HttpApi::Listener(bool loopback) const {
  // The callback's shared pointer keeps the router alive for as long as the callback exists; it is
  // shared because std::function needs a copyable callable.
  auto router = std::make_shared<const HttpRouter>(Routes(loopback));
  return std::make_unique<EventListener>(
      "http", limits_, [router](const httplib::Request& req, httplib::Response& res) { router->Dispatch(req, res); });
}

std::unique_ptr<EventListener> HttpApi::RelayListener() const {
  auto router = std::make_shared<HttpRouter>();
  InstallRelayRoutes(*router, hooks_.relay);
  return std::make_unique<EventListener>(
      "relay", limits_, [router](const httplib::Request& req, httplib::Response& res) { router->Dispatch(req, res); });
}

namespace {

absl::Status ListenerFailed(const std::string& what) {
  STDLOG("[ERROR][http][StartHttp] " + what);
  return absl::UnavailableError(what);
}

}  // namespace

struct HttpService::Listener {
  std::unique_ptr<EventListener> listener;
  std::string where;
  // Set by the serving task after Serve has returned and a failure has been reported; Stop polls
  // it.
  std::atomic<bool> done{false};
};

HttpService::HttpService(HttpHooks hooks, HttpLimits limits, std::string relay_host)
    : api_(std::move(hooks), limits), relay_host_(std::move(relay_host)) {}

HttpService::~HttpService() { Stop(); }

void HttpService::Stop() {
  // The serving task may not have started yet: a stop that comes first makes it return at
  // once, and the task's end is what is waited for.
  for (auto& l : listeners_) {
    // The list is not cleared, so a second call, such as the destructor's after an explicit Stop,
    // finds done already set and does not wait.
    l->listener->Stop();
    while (!l->done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

absl::Status HttpService::Start(const std::string& ip, int64_t port, TaskGroup& tasks,
                                std::function<void(const absl::Status&)> on_failure) {
  const std::string host_addr = ip + ":" + std::to_string(port);
  const std::string loop_addr = "127.0.0.1:" + std::to_string(port);
  STDLOG("[INFO][http][StartHttp] http listening", host_addr, loop_addr);
  // A host address of 127.0.0.1 is the loopback listener's own: it gets no second
  // listener (one that would refuse the loopback-only routes).
  std::vector<std::pair<std::string, bool>> listeners = {{"127.0.0.1", true}};
  if (ip != "127.0.0.1") listeners.insert(listeners.begin(), {ip, false});
  // Every address is bound before a task starts: if the second bind fails, the return destroys the
  // first listener too, and listeners_ is unchanged.
  std::vector<std::unique_ptr<Listener>> bound;
  for (const auto& [host, loopback] : listeners) {
    auto l = std::make_unique<Listener>();
    l->where = host + ":" + std::to_string(port);
    l->listener = api_.Listener(loopback);
    if (!l->listener->Bind(host, static_cast<int>(port)).ok()) {
      return ListenerFailed("listen tcp " + l->where + ": bind: address unavailable or in use");
    }
    bound.push_back(std::move(l));
  }
  for (auto& l : bound) {
    // listeners_ may grow and move its unique_ptrs, but the Listener behind them stays put, so raw
    // remains valid. An entry must get its task as well, or Stop would wait forever for its done
    // flag.
    Listener* raw = l.get();
    listeners_.push_back(std::move(l));
    tasks.Spawn("http", [raw, on_failure](std::stop_token stop) {
      // If a stop was requested before the task began, the stop_callback constructor runs the
      // callback at once, so the request is not missed.
      std::stop_callback close(stop, [raw] { raw->listener->Stop(); });
      absl::Status served = raw->listener->Serve();
      // An error during a requested stop is not reported. on_failure runs inside this task before
      // done is set, so it must not call Stop itself, which would wait for that same flag.
      if (!served.ok() && !stop.stop_requested()) {
        absl::Status st = ListenerFailed("serve " + raw->where + ": stopped");
        if (on_failure) on_failure(st);
      }
      raw->done.store(true);
    });
  }
  // The relay is optional: StartRelay logs a failed bind and returns nothing, and Start still
  // reports success for the API.
  if (!relay_host_.empty()) StartRelay(host_addr, port, tasks);
  return absl::OkStatus();
}

int HttpService::RelayPortForTest() const { return relay_ ? relay_->listener->port() : 0; }

void HttpService::FailListenersForTest() {
  for (auto& l : listeners_) {
    if (l.get() != relay_) l->listener->FailForTest();
  }
}

void HttpService::StartRelay(const std::string& host_addr, int64_t port, TaskGroup& tasks) {
  auto l = std::make_unique<Listener>();
  l->where = relay_host_ + ":" + std::to_string(port);
  l->listener = api_.RelayListener();
  // Both lines of a relay listener that ends: its own and the API's, which names the host
  // address.
  auto failed = [host_addr](const std::string& where, const std::string& err) {
    ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", where, err);
    ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s", host_addr, err);
  };
  if (absl::Status bound = l->listener->Bind(relay_host_, static_cast<int>(port)); !bound.ok()) {
    failed(l->where, std::string(bound.message()));
    return;
  }
  // Assigned only after a successful bind; it is a borrowed pointer, while listeners_ owns the
  // object and lets Stop cover the relay too.
  relay_ = l.get();
  listeners_.push_back(std::move(l));
  tasks.Spawn("relay", [raw = relay_, failed, host_addr](std::stop_token stop) {
    std::stop_callback close(stop, [raw] { raw->listener->Stop(); });
    absl::Status served = raw->listener->Serve();
    if (served.ok() || stop.stop_requested()) {
      // Both lines are written when serving ends cleanly or by a stop, not when it begins. A relay
      // that fails is only logged and does not reach on_failure.
      INFOF("[http][startHttp4BareMetal] http server listen %s succeed", raw->where);
      INFOF("[http][StartHttp] listening address: %s for BareMetal", host_addr);
    } else {
      failed(raw->where, std::string(served.message()));
    }
    raw->done.store(true);
  });
}

}  // namespace vigil
