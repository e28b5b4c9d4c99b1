#pragma once
// Memory and swap from /proc/meminfo, load averages from /proc/loadavg. No history.
#include <mutex>
#include <string>

#include "collect/scheduler.h"
#include "gauges/host_gauges.h"
#include "procfs/host_root.h"
#include "procfs/meminfo.h"

namespace vigil {

class MemoryCollector {
 public:
  explicit MemoryCollector(const HostRoot& root = {}, HostGauges& gauges = ProcessHostGauges());

  // No list when /proc/meminfo cannot be read. The memory gauges are registered with the
  // first list.
  // This family's collectors by operation name, one line each.
  CollectorTable Collectors();

  CollectResult MemMetrics();
  // No list when /proc/loadavg cannot be read or parsed.
  CollectResult LoadAvgMetrics();

 private:
  const std::string meminfo_path_, loadavg_path_;
  HostGauges& gauges_;
  std::mutex mem_mu_, load_mu_;
  FileBuffer mem_buf_, load_buf_;
};

}  // namespace vigil
