#pragma once
// The watched processes and ports, and the process counts of the whole host:
// ProcessMetricsSafe, ProcessStatus and PortMetrics (one group, in that order) and
// ProcessPercent (a group of its own).
#include <memory>
#include <mutex>

#include <prometheus/registry.h>

#include "collect/monitor_lists.h"
#include "collect/process_cpu_table.h"
#include "collect/process_records.h"
#include "collect/scheduler.h"
#include "exec/shell_runner.h"
#include "gauges/host_gauges.h"
#include "procfs/process_reader.h"

namespace vigil {

class ProcessCollector {
 public:
  // "process_alive" is taken from `registry` at the first collection (the API registers
  // the family at start-up, so the two meet there).
  ProcessCollector(const ProcessReader& reader, ShellRunner& shell, const PublishedMonitorLists& lists,
                   const ProcessCpuTable& cpu, prometheus::Registry& registry, Clock& clock = SystemClock());

  // This family's collectors by operation name, one line each.
  CollectorTable Collectors();

  // Every watched name: alive 0, or alive 1 with per-process open files, elapsed time,
  // CPU, memory and rss. An empty list when the processes cannot be listed. The command
  // lines are read once per pass for all names; the first 20 entries are logged one by
  // one, the rest counted on one line.
  CollectResult ProcessMetricsSafe();
  // Processes in the states R, D, S and Z, kernel threads (children of pid 2) left out.
  CollectResult ProcessStatus();
  // Every watched port: alive 1 when a socket uses it, from one socket listing per pass.
  // No samples when the listing fails.
  CollectResult PortMetrics();
  // Threads on the host and their share of pid_max.
  CollectResult ProcessPercent();

 private:
  GaugeVec& Alive();

  const ProcessReader& reader_;
  ShellRunner& shell_;
  const PublishedMonitorLists& lists_;
  const ProcessCpuTable& cpu_;
  prometheus::Registry& registry_;
  Clock& clock_;
  ProcessRecords records_;
  std::once_flag alive_once_;
  std::unique_ptr<GaugeVec> alive_;
};

}  // namespace vigil
