#include "cli/test_mode.h"

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "collect/agent_self_collector.h"
#include "collect/cpu_collector.h"
#include "collect/df_collector.h"
#include "collect/disk_collector.h"
#include "collect/host_counters_collector.h"
#include "collect/memory_collector.h"
#include "collect/monitor_lists.h"
#include "collect/net_collector.h"
#include "collect/process_collector.h"
#include "collect/process_cpu_sampler.h"
#include "collect/process_cpu_table.h"
#include "config/config_loader.h"
#include "config/global_config.h"
#include "gauges/registry.h"
#include "log/log_to_stderr.h"
#include "log/logger.h"
#include "metric/metric_json.h"
#include "procfs/process_reader.h"
#include "rpc/transfer_counters.h"

namespace vigil {

namespace {

void WriteLine(std::FILE* f, const std::string& line) {
  std::fputs((line + "\n").c_str(), f);
  std::fflush(f);
}

// The host collector families, built as the agent builds them, without the parts that
// talk to servers.
struct HostCollectors {
  explicit HostCollectors(const TestModeOptions& o)
      : cpu(o.root),
        mem(o.root),
        net(o.root),
        disk(o.root),
        df(o.root),
        reader(o.root),
        shell(o.shell),
        processes(reader, shell, lists, process_cpu, ProcessRegistry()),
        process_cpu_sampler(reader, shell, lists, process_cpu),
        host_counters(o.root, shell),
        self(reader, process_cpu, TransferStats(), nullptr) {}

  // The first reading of every history the rate-based collectors compare.
  void SampleHistories() {
    cpu.UpdateCpuStat();
    disk.UpdateDiskStats();
    net.UpdateIfStats();
  }

  CpuCollector cpu;
  MemoryCollector mem;
  NetCollector net;
  DiskCollector disk;
  DfCollector df;
  ProcessReader reader;
  ShellRunner shell;
  PublishedMonitorLists lists;  // stays empty: nothing is watched without the heartbeat server
  ProcessCpuTable process_cpu;
  ProcessCollector processes;
  ProcessCpuSampler process_cpu_sampler;
  HostCountersCollector host_counters;
  AgentSelfCollector self;
};

}  // namespace

const std::set<std::string>& CollectorsLeftOutOfTestMode() {
  static const std::set<std::string> names{"KernelLog", "ProcessMetricsSafe", "PortMetrics", "AgentRetry",
                                           "AgentAddrResolution"};
  return names;
}

int RunTestMode(const std::string& config_path, const TestModeOptions& options, std::FILE* out, std::FILE* err) {
  if (absl::Status loaded = LoadConfig(config_path, false); !loaded.ok()) {
    WriteLine(err, std::string(loaded.message()));
    return 1;
  }
  // The collectors' warnings and errors explain a missing family; nothing is written to
  // the log directory.
  LogToStandardError("WARN");

  HostCollectors c(options);
  CollectorTable table;
  for (CollectorTable family :
       {c.cpu.Collectors(), c.mem.Collectors(), c.net.Collectors(), c.disk.Collectors(), c.df.Collectors(),
        c.processes.Collectors(), c.host_counters.Collectors(), c.self.Collectors()}) {
    if (absl::Status st = AddCollectors(table, family); !st.ok()) {
      WriteLine(err, std::string(st.message()));
      return 1;
    }
  }
  for (const std::string& name : CollectorsLeftOutOfTestMode()) table.erase(name);
  absl::StatusOr<std::vector<FuncsAndInterval>> groups = BuildMappers(table, *Config());
  if (!groups.ok()) {
    WriteLine(err, std::string(groups.status().message()));
    return 1;
  }

  // Rates need two readings at least a window apart: every second reading is taken a
  // window after the last first one. The agent's own CPU share is measured over a window
  // of its own, which runs meanwhile.
  c.SampleHistories();
  const auto first = std::chrono::steady_clock::now();
  c.process_cpu_sampler.UpdateProcessStat();
  std::this_thread::sleep_until(first + options.rate_window);
  c.SampleHistories();

  const std::string endpoint = Config()->ip;
  for (const FuncsAndInterval& group : *groups) {
    for (const Collector& collector : group.Fs) {
      CollectResult samples = collector.fn();
      if (!samples) {
        WriteLine(err, fmt::format("[test] {}: no samples", collector.name));
        continue;
      }
      const int64_t now = UnixSeconds(SystemClock());
      for (MetricPtr& m : *samples) {
        m->set_endpoint(endpoint);
        m->set_timestamp(now);
        m->set_frequency(group.Interval);
        if (std::optional<std::string> json = MetricValueJson(*m)) {
          WriteLine(out, *json);
        } else {
          WriteLine(err, fmt::format("[test] {}: {} has a value without a JSON form ({})", collector.name, m->metric(),
                                     m->value()));
        }
      }
    }
  }
  return 0;
}

}  // namespace vigil
