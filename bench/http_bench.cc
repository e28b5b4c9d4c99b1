// The local API under load: "/api/update" with 10-sample bodies forwarded through the
// transfer client to the reference transfer server, from 8 concurrent clients; and the
// rendering of "/api/metrics" for a large host's registry.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "discovery/name_container.h"
#include "gauges/host_gauges.h"
#include "http/metrics_page.h"
#include "http/push.h"
#include "http/server.h"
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
    auto doc = testing::SampleConfigJson();
    doc["transfer"]["addr"] = server.addr();
    doc["transfer"]["gray"] = "";
    testing::UseConfig(doc);
    HttpHooks hooks;
    hooks.update = UpdateHandler(client);
    api = std::make_unique<HttpApi>(hooks, HttpLimits{});  // the agent's own limits
    api->Install(http, true);
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  testing::TempDir dir;
  testing::TransferServer server;
  NameContainer names;
  NameContainerSource source{names};
  GrpcCache pool{source};
  TransferClient client{pool, source, "0123456789"};
  std::unique_ptr<HttpApi> api;
  httplib::Server http;
  int port = 0;
  std::thread thread;
};

// Never destroyed (the API's threads run until exit), but the transfer server child is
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
  httplib::Client c("127.0.0.1", stack.port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  const std::string body = TenSamples();
  for (auto _ : state) {
    auto r = c.Post("/api/update", body, "application/json");
    if (!r || r->status != 200) state.SkipWithError("update failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateTenSamples)->Threads(8)->UseRealTime()->MinTime(3.0);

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
    fd_ = testing::ConnectLoopback(port_);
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

void BM_UpdateTenSamplesLeanClient(benchmark::State& state) {
  auto& stack = Stack();
  LeanClient c(stack.port);
  const std::string body = TenSamples();
  const std::string request =
      "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  for (auto _ : state) {
    if (c.RoundTrip(request) != 200) {
      state.SkipWithError("update failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateTenSamplesLeanClient)->Threads(8)->UseRealTime()->MinTime(3.0);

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
