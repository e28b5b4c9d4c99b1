#pragma once
// The agent's calls to its heartbeat server, each one UnaryCall made the same way:
//   - the deadline is now + heartbeat.timeout, read at the start of the call (0 fails it at
//     once);
//   - the connection comes from the heartbeat pool (GetOneHbsConn) and is given back
//     through GrpcConn::Close however the call ends, so a healthy one is used again;
//   - a connection dialled anew adds one to HbsCreateGrpcConnections and shows the new
//     total in the gauge series connections="HbsCreate";
//   - every request carries a new session id;
//   - each call writes its own request, response and failure lines under its tag; what
//     came from outside (the answer, the server's address, error texts) is escaped and cut
//     (LoggedBody), and an answer is logged as a summary of bounded size (hbs_summary.h).
// A failed call returns an error whose message is the error text it was logged with
// (before the escaping: callers that log it escape it again).
#include <absl/status/status.h>
#include <absl/status/statusor.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "config/runtime_config.h"
#include "heartbeat/hbs_counters.h"
#include "rpc/grpc_cache.h"
#include "util/clock.h"
#include "vigil3.pb.h"

namespace vigil {

class HeartbeatClient {
 public:
  // `pool` is the heartbeat pool (HbsGrpcCache).
  explicit HeartbeatClient(GrpcCache& pool, HbsCounters& counters = HbsStats(), Clock& clock = SystemClock(),
                           const RuntimeConfig& config = ProcessConfig());

  // The host address in force, which every call names this host by.
  std::string HostIp() const;
  // The configuration the calls read.
  const RuntimeConfig& config() const { return config_; }

  // Connections dialled anew set the series connections="HbsCreate" of this family.
  void SetCreateGauge(prometheus::Family<prometheus::Gauge>* family) { gauge_.store(family); }

  // "/vigil3.HeartBeater/HeartbeatAlive" with the alive count and the address to report.
  absl::StatusOr<vigil3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, const std::string& ip);
  // "/vigil3.HeartBeater/ReportVersion".
  absl::Status ReportVersion(const std::string& ip, const std::string& version);
  // "/vigil3.HeartBeater/KernelLogConf": the kernel-log rules for this host.
  absl::StatusOr<vigil3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);
  // "/vigil3.HeartBeater/MonitorItems": the plugins, processes and ports for this host.
  absl::StatusOr<vigil3::MonitorItemsResponse> MinePlugins(const std::string& ip);

 private:
  // Counts a connection dialled anew and shows the total in the gauge.
  void CountCreated();

  GrpcCache& pool_;
  HbsCounters& counters_;
  Clock& clock_;
  const RuntimeConfig& config_;  // heartbeat.timeout and ip, read at every call
  std::atomic<prometheus::Family<prometheus::Gauge>*> gauge_{nullptr};
};

}  // namespace vigil
