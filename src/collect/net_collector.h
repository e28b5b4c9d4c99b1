#pragma once
// Traffic, error and drop rates per network interface, from the two latest readings of
// /proc/net/dev taken one network interval apart.
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "collect/scheduler.h"
#include "config/runtime_config.h"
#include "gauges/host_gauges.h"
#include "procfs/host_root.h"
#include "procfs/net_dev.h"
#include "util/clock.h"

namespace vigil {

// Readings of one interface: [0] newest, [1] the one before (empty after the first).
using NetIfPair = std::array<std::optional<NetIf>, 2>;

// Differences between the newest (n) and the previous (p) reading of one interface.
inline int64_t NetInBytes(const NetIf& n, const NetIf& p) { return n.InBytes - p.InBytes; }
inline int64_t NetOutBytes(const NetIf& n, const NetIf& p) { return n.OutBytes - p.OutBytes; }
inline int64_t NetInPackages(const NetIf& n, const NetIf& p) { return n.InPackages - p.InPackages; }
inline int64_t NetOutPackages(const NetIf& n, const NetIf& p) { return n.OutPackages - p.OutPackages; }
inline int64_t NetInDropped(const NetIf& n, const NetIf& p) { return n.InDropped - p.InDropped; }
inline int64_t NetOutDropped(const NetIf& n, const NetIf& p) { return n.OutDropped - p.OutDropped; }
inline int64_t NetInErrors(const NetIf& n, const NetIf& p) { return n.InErrors - p.InErrors; }
inline int64_t NetOutErrors(const NetIf& n, const NetIf& p) { return n.OutErrors - p.OutErrors; }
// Whole seconds between the two readings, truncated.
int64_t NetTS(const NetIf& n, const NetIf& p);

class NetCollector {
 public:
  explicit NetCollector(const HostRoot& root = {}, Clock& clock = SystemClock(),
                        HostGauges& gauges = ProcessHostGauges(), const RuntimeConfig& config = ProcessConfig());

  // Reads the interfaces of the configured prefixes and shifts each one's pair; false
  // (every pair unchanged) when /proc/net/dev cannot be read.
  bool UpdateIfStats();
  std::map<std::string, NetIfPair> GetIfStats() const;

  // No list when no interface has two readings.
  // This family's collectors by operation name, one line each.
  CollectorTable Collectors();

  CollectResult NetMetrics();

 private:
  Clock& clock_;
  HostGauges& gauges_;

  std::mutex sample_mu_;
  NetDevReader reader_;
  std::vector<NetIf> fresh_;

  mutable std::shared_mutex isLock_;
  std::map<std::string, NetIfPair, std::less<>> ifaceStatsMap_;
  // Read at each use: a reload takes effect at the next one.
  const RuntimeConfig& config_;
};

}  // namespace vigil
