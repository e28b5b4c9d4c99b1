// The local API under load: "/api/update" with 10-sample bodies forwarded through the
// transfer client to the reference transfer server, from 8 concurrent clients, and the
// latency of its round trips with 64 kept-alive connections; each on the agent's event
// listener (argument 0) and, for comparison, on a cpp-httplib server with a worker thread
// per connection (argument 1, httplib_server.h). Also the rendering of "/api/metrics" for
// a large host's registry.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "discovery/name_container.h"
#include "gauges/host_gauges.h"
#include "http/event_listener.h"
#include "http/metrics_page.h"
#include "http/push.h"
#include "http/server.h"
#include "httplib_server.h"
#include "log/logger.h"
#include "rpc/grpc_cache.h"
#include "rpc/grpc_runtime.h"
#include "rpc/name_container_source.h"
#include "rpc/transfer_client.h"
#include "support/loopback_socket.h"
#include "support/sample_config.h"
#include "support/transfer_server.h"

namespace vigil {
namespace {

// One API and one reference transfer server for the whole program.
struct UpdateStack {
  UpdateStack() {
    DisableGrpcLockOrderChecks();
    std::string err;
    TryInitLogger(dir.str(), "bench", ".log", 50, "ERROR", err);
    auto doc = test_support::SampleConfigJson();
    doc["transfer"]["addr"] = server.addr();
    doc["transfer"]["gray"] = "";
    test_support::UseConfig(doc);
    HttpHooks hooks;
    hooks.update = UpdateHandler(client);
    const HttpLimits limits;  // the agent's own
    api = std::make_unique<HttpApi>(hooks, limits);
    listener = api->Listener(true);
    if (!listener->Bind("127.0.0.1", 0).ok()) std::abort();
    event_thread = std::thread([this] { (void)listener->Serve(); });
    bench::MountOnHttplib(http, api->Routes(true), limits);
    httplib_port = http.bind_to_any_port("127.0.0.1");
    httplib_thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The server a benchmark runs against: 0 the event listener, 1 cpp-httplib.
  int Port(const benchmark::State& state) const { return state.range(0) == 0 ? listener->port() : httplib_port; }
  test_support::TempDir dir;
  test_support::TransferServer server;
  NameContainer names;
  NameContainerSource source{names};
  GrpcCache pool{source};
  TransferClient client{pool, source, "0123456789"};
  std::unique_ptr<HttpApi> api;
  std::unique_ptr<EventListener> listener;
  std::thread event_thread;
  httplib::Server http;
  int httplib_port = 0;
  std::thread httplib_thread;
};

// Never destroyed (the servers' threads run until exit), but the transfer server child is
// stopped at exit so that runs leave no process behind.
UpdateStack& Stack() {
  static auto* s = [] {
    auto* stack = new UpdateStack();
    std::atexit([] { Stack().server.Stop(); });
    return stack;
  }();
  return *s;
}

std::string TenSamples() {
  std::string body = "[";
  for (int i = 0; i < 10; ++i) {
    if (i) body += ",";
    body += R"({"Metric":"app.requests.count","Endpoint":"10.0.0.1","Tags":"k=)" + std::to_string(i) +
            R"(","Value":12.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})";
  }
  return body + "]";
}

void BM_UpdateTenSamples(benchmark::State& state) {
  auto& stack = Stack();
  httplib::Client c("127.0.0.1", stack.Port(state));
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  const std::string body = TenSamples();
  for (auto _ : state) {
    auto r = c.Post("/api/update", body, "application/json");
    if (!r || r->status != 200) state.SkipWithError("update failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateTenSamples)->Arg(0)->Arg(1)->Threads(8)->UseRealTime()->MinTime(3.0);

// A load client that costs the machine little: the whole request in one write, the reply
// read until its Content-Length is complete, on one kept-alive connection.
class LeanClient {
 public:
  explicit LeanClient(int port) : port_(port) { Connect(); }
  ~LeanClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends `request` and returns the reply's status code, or 0 when the connection failed.
  // The server ends a kept-alive connection after a number of requests: connect again then.
  int RoundTrip(const std::string& request) {
    int status = Once(request);
    if (status == 0 && Connect()) status = Once(request);
    return status;
  }

 private:
  bool Connect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = test_support::ConnectLoopback(port_);
    return fd_ >= 0;
  }

  int Once(const std::string& request) {
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return 0;
    }
    reply_.clear();
    size_t header_end = std::string::npos, need = 0;
    char buf[4096];
    while (header_end == std::string::npos || reply_.size() < need) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      reply_.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos && (header_end = reply_.find("\r\n\r\n")) != std::string::npos) {
        size_t cl = reply_.find("Content-Length: ");
        size_t length = cl < header_end ? std::strtoul(reply_.c_str() + cl + 16, nullptr, 10) : 0;
        need = header_end + 4 + length;
      }
    }
    return std::atoi(reply_.c_str() + 9);
  }

  int port_;
  int fd_ = -1;
  std::string reply_;
};

std::string UpdateRequest() {
  const std::string body = TenSamples();
  return "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_UpdateTenSamplesLeanClient(benchmark::State& state) {
  auto& stack = Stack();
  LeanClient c(stack.Port(state));
  const std::string request = UpdateRequest();
  for (auto _ : state) {
    if (c.RoundTrip(request) != 200) {
      state.SkipWithError("update failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateTenSamplesLeanClient)->Arg(0)->Arg(1)->Threads(8)->UseRealTime()->MinTime(3.0);

// The listener's own cost: "/api/version" answers without leaving the process.
void BM_VersionLeanClient(benchmark::State& state) {
  auto& stack = Stack();
  LeanClient c(stack.Port(state));
  const std::string request = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    if (c.RoundTrip(request) != 200) {
      state.SkipWithError("version failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VersionLeanClient)->Arg(0)->Arg(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// Round trips of "/api/update" on 64 kept-alive connections; the percentiles of all of
// them are reported by the first thread. Paced: each connection sends a request every
// 50 ms, as local programs that push on a period do (1280 requests a second in all), and a
// round trip counts from the moment its request was due. Saturated: each connection sends
// its next request as soon as its reply is in.
struct Latencies {
  std::mutex mu;
  std::vector<double> ms;  // guarded by mu
  std::atomic<int> done{0};
};

void UpdateLatency64KeptAlive(benchmark::State& state, std::chrono::milliseconds period) {
  static Latencies all;
  auto& stack = Stack();
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> lock(all.mu);
    all.ms.clear();
    all.done = 0;
  }
  LeanClient c(stack.Port(state));
  const std::string request = UpdateRequest();
  std::vector<double> mine;
  mine.reserve(static_cast<size_t>(state.max_iterations));
  // Connections start spread over one period.
  auto due = std::chrono::steady_clock::now() + period * state.thread_index() / state.threads();
  for (auto _ : state) {
    if (period.count() > 0) {
      std::this_thread::sleep_until(due);
    } else {
      due = std::chrono::steady_clock::now();
    }
    if (c.RoundTrip(request) != 200) {
      state.SkipWithError("update failed");
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    mine.push_back(std::chrono::duration<double, std::milli>(now - due).count());
    due += period;
    if (due < now) due = now;  // a late reply delays the next request, not the count
  }
  {
    std::lock_guard<std::mutex> lock(all.mu);
    all.ms.insert(all.ms.end(), mine.begin(), mine.end());
  }
  all.done.fetch_add(1);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  while (all.done.load() < state.threads()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> lock(all.mu);
  if (all.ms.empty()) return;
  std::sort(all.ms.begin(), all.ms.end());
  auto at = [&](double q) { return all.ms[std::min(all.ms.size() - 1, static_cast<size_t>(q * all.ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = all.ms.back();
}

void BM_UpdateLatency64KeptAlivePaced(benchmark::State& state) {
  UpdateLatency64KeptAlive(state, std::chrono::milliseconds(50));
}
BENCHMARK(BM_UpdateLatency64KeptAlivePaced)->Arg(0)->Arg(1)->Threads(64)->Iterations(60)->UseRealTime();

void BM_UpdateLatency64KeptAliveSaturated(benchmark::State& state) {
  UpdateLatency64KeptAlive(state, std::chrono::milliseconds(0));
}
BENCHMARK(BM_UpdateLatency64KeptAliveSaturated)->Arg(0)->Arg(1)->Threads(64)->Iterations(200)->UseRealTime();

void BM_MetricsPageLargeHost(benchmark::State& state) {
  prometheus::Registry registry;
  HostGauges g(registry);
  for (int c = 0; c < 64; ++c) {
    std::string cpu = "cpu" + std::to_string(c);
    for (auto* v : {&g.cpu_usage, &g.cpu_iowait, &g.cpu_irq, &g.cpu_softirq, &g.cpu_idle, &g.cpu_user, &g.cpu_nice,
                    &g.cpu_system, &g.cpu_steal, &g.cpu_guest}) {
      v->With(cpu).Set(c);
    }
  }
  for (int d = 0; d < 32; ++d) {
    std::string dev = "sd" + std::to_string(d);
    for (auto* v : {&g.disk_io_read_requests, &g.disk_io_write_requests, &g.disk_io_util, &g.disk_io_read_bytes,
                    &g.disk_io_write_bytes}) {
      v->With(dev).Set(d);
    }
  }
  for (int i = 0; i < 16; ++i) {
    std::string iface = "eth" + std::to_string(i);
    for (auto* v : {&g.net_in_bytes, &g.net_out_bytes, &g.net_in_percent, &g.net_out_percent}) v->With(iface).Set(i);
  }
  for (int m = 0; m < 20; ++m) {
    std::string dev = "/dev/vd" + std::to_string(m), mount = "/data" + std::to_string(m);
    for (auto* v :
         {&g.disk_df_free, &g.disk_df_used, &g.disk_df_free_percent, &g.disk_df_used_percent, &g.disk_inodes_free,
          &g.disk_inodes_used, &g.disk_inodes_free_percent, &g.disk_inodes_used_percent}) {
      v->With(dev, mount).Set(m);
    }
  }
  g.Memory().used.Set(1);
  RegisterApiFamilies(registry);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = MetricsPage(registry);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsPageLargeHost)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vigil
