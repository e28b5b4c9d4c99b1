#pragma once
// Throughput, request rates, merges, average wait and utilisation per block device, from
// the two latest readings of /proc/diskstats taken about a second apart by the sampler.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "collect/regexp_list.h"
#include "collect/scheduler.h"
#include "config/global_config.h"
#include "config/runtime_config.h"
#include "gauges/host_gauges.h"
#include "procfs/diskstats.h"
#include "procfs/host_root.h"
#include "util/clock.h"

namespace vigil {

// Readings of one device: [0] newest, [1] the one before (empty after the first).
using DiskStatsPair = std::array<std::optional<DiskStats>, 2>;

// Differences between the newest (n) and the previous (p) reading of one device.
uint64_t IOReadSectors(const DiskStats& n, const DiskStats& p);
uint64_t IOWriteSectors(const DiskStats& n, const DiskStats& p);
uint64_t IOReadRequests(const DiskStats& n, const DiskStats& p);
uint64_t IOWriteRequests(const DiskStats& n, const DiskStats& p);
uint64_t IOMsecTotal(const DiskStats& n, const DiskStats& p);
uint64_t IOReadMerged(const DiskStats& n, const DiskStats& p);
uint64_t IOWriteMerged(const DiskStats& n, const DiskStats& p);
// Whole milliseconds of wait per completed request; 0 when none completed.
uint64_t IOAwait(const DiskStats& n, const DiskStats& p);
// Milliseconds between the two readings.
uint64_t TS(const DiskStats& n, const DiskStats& p);

class DiskCollector {
 public:
  // `release` gives the kernel release recorded at start-up.
  explicit DiskCollector(const HostRoot& root = {}, Clock& clock = SystemClock(),
                         HostGauges& gauges = ProcessHostGauges(), std::function<std::string()> release = nullptr,
                         const RuntimeConfig& config = ProcessConfig());

  // Takes a new reading and shifts it in; false (map unchanged) when the reading fails.
  // Runs once a second.
  bool UpdateDiskStats();
  std::map<std::string, DiskStatsPair> GetDiskStats() const;

  // No list when no device passes the filters with two readings a second or more apart.
  // This family's collectors by operation name, one line each.
  CollectorTable Collectors();

  CollectResult IOStatsMetrics();

 private:
  struct Filters {
    explicit Filters(const DiskStatsConfig& c) : white(c.deviceName.whitelist), black(c.deviceName.blacklist) {}
    RegexpList white, black;
  };

  Clock& clock_;
  HostGauges& gauges_;
  std::function<std::string()> release_;

  std::mutex sample_mu_;
  DiskStatsReader reader_;
  std::vector<DiskStats> fresh_;

  mutable std::shared_mutex dsLock_;
  std::map<std::string, DiskStatsPair, std::less<>> diskStatsMap_;

  PerSection<DiskStatsConfig, Filters> filters_;
  // Read at each use: a reload takes effect at the next one.
  const RuntimeConfig& config_;
};

}  // namespace vigil
