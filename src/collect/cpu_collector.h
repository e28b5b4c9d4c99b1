#pragma once
// CPU shares per CPU and for the whole machine, from the two latest readings of
// /proc/stat taken about a second apart by the sampler.
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "collect/scheduler.h"
#include "gauges/host_gauges.h"
#include "procfs/host_root.h"
#include "procfs/proc_stat.h"

namespace vigil {

// Percentages of the ticks elapsed on one cpu line between the two readings.
struct CpuShares {
  double usage = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, user = 0, nice = 0, system = 0, steal = 0, guest = 0;
};

// The shares between a newer (n) and an older (p) reading of one line. 0/0 gives NaN.
CpuShares ComputeCpuShares(const CpuUsage& n, const CpuUsage& p);

class CpuCollector {
 public:
  explicit CpuCollector(const HostRoot& root = {}, HostGauges& gauges = ProcessHostGauges());

  // Takes a new reading and shifts the history; false (history unchanged) when the file
  // cannot be read. Runs once a second.
  bool UpdateCpuStat();
  // True once two readings have been kept.
  bool CpuPrepared() const;
  // Copies of the newest and the previous reading.
  std::array<std::optional<ProcStat>, 2> GetProcStats() const;
  // The shares of one line over the kept pair; nullopt when the line lacks a pair.
  std::optional<CpuShares> Shares(std::string_view name) const;

  // This family's collectors by operation name, one line each.
  CollectorTable Collectors();

  CollectResult CpuMetrics();

 private:
  const std::string path_;
  HostGauges& gauges_;

  std::mutex sample_mu_;  // one sampling at a time
  FileBuffer buf_;
  std::unique_ptr<ProcStat> spare_;  // storage recycled from the dropped reading

  mutable std::shared_mutex psLock_;
  std::array<std::unique_ptr<ProcStat>, 2> procStatHistory_;  // [0] newest

  struct Row {
    std::string name;
    uint64_t total = 0;
    bool nan = false;
    CpuShares s;
  };
  std::mutex collect_mu_;
  std::vector<Row> rows_;  // reused between collections
  // The ten gauge series of each line, looked up once.
  std::map<std::string, std::array<prometheus::Gauge*, 10>, std::less<>> series_;
};

}  // namespace vigil
