#pragma once
// Host-wide counters: open file handles against the limit (OpenFileNum), TCP connection
// states (SocketStatSummaryMetrics), the five busiest processes (Top) and the size of the
// spool of undelivered batches (FilledDataMetrics). The tools run directly, without a
// shell ("ss -tan", "top -bn1"); what pipelines once made of their output, and the counts
// that need no tool, are made in the process (pipeline_rules.h).
#include <absl/status/statusor.h>

#include <map>
#include <string>
#include <vector>

#include "collect/scheduler.h"
#include "collect/top_table.h"
#include "config/runtime_config.h"
#include "exec/shell_runner.h"
#include "procfs/host_root.h"

namespace vigil {

class HostCountersCollector {
 public:
  HostCountersCollector(const HostRoot& root, ShellRunner& shell, const RuntimeConfig& config = ProcessConfig());

  // This family's collectors by operation name, one line each.
  CollectorTable Collectors();

  // No list on any file or number problem.
  CollectResult OpenFileNum();
  // No list when ss fails.
  CollectResult SocketStatSummaryMetrics();
  // No list when top fails or yields no process.
  CollectResult Top();
  // Always one sample: the spool directory's size in whole MiB, 0 when it is missing.
  CollectResult FilledDataMetrics();

  // The parts behind the collectors.
  absl::StatusOr<std::map<std::string, double>> SocketStatSummary();
  absl::StatusOr<std::vector<TopUsage>> TopProcesses();
  // A name top shortened ("...+") completed from the Name line of the process's status;
  // as it is when that gives nothing.
  std::string postProcessName(const std::string& process, uint32_t pid);

 private:
  const HostRoot root_;
  ShellRunner& shell_;
  // Read at each use: a reload takes effect at the next one.
  const RuntimeConfig& config_;
};

}  // namespace vigil
