#pragma once
// The agent's own health: its CPU and memory and those of its updater (AgentMetrics),
// whether the plugin download address answers (AgentAddrResolution), and the transfer
// client's retry counters (AgentRetry).
#include <cstdint>

#include "collect/process_cpu_table.h"
#include "collect/scheduler.h"
#include "config/runtime_config.h"
#include "http_client/http_client.h"
#include "procfs/process_reader.h"
#include "rpc/transfer_counters.h"
#include "util/clock.h"

namespace vigil {

class AgentSelfCollector {
 public:
  // `http` may be null: AgentAddrResolution is then not offered.
  AgentSelfCollector(const ProcessReader& reader, const ProcessCpuTable& cpu, TransferCounters& transfer,
                     HttpClient* http, int32_t own_pid = 0, const RuntimeConfig& config = ProcessConfig(),
                     Clock& clock = SystemClock());

  // This family's collectors by operation name, one line each.
  CollectorTable Collectors();

  // Three samples (alive, CPU, memory), five when the updater runs. The updater is the
  // one the CPU sampler found within the last agent period (and a little more: its passes
  // are a period plus their one-second window apart); looked up here when it found none
  // that recently. `clock` must be the sampler's.
  CollectResult AgentMetrics();
  // 1 when an HTTP GET of the configured plugin download address gets no answer within
  // 5 seconds, 0 when any answer arrives.
  CollectResult AgentAddrResolution();
  // The transfer client's retry counters.
  CollectResult AgentRetry();

  // Whether a GET of the address gets any answer within 5 seconds.
  bool CheckAddr(const std::string& wholePath);
  // Resident memory of a process in MiB, truncated.
  absl::StatusOr<double> GetMemUsage(int32_t pid) const;

 private:
  // How much older than one agent period the sampler's lookup may be.
  static constexpr Duration kUpdaterLookupSlack = std::chrono::seconds(5);
  absl::StatusOr<pid_t> RecentUpdaterPid() const;

  const ProcessReader& reader_;
  const ProcessCpuTable& cpu_;
  TransferCounters& transfer_;
  HttpClient* http_;
  const int32_t own_pid_;
  // Read at each use: a reload takes effect at the next one.
  const RuntimeConfig& config_;
  Clock& clock_;
};

}  // namespace vigil
