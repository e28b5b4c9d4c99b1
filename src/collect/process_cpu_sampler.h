#pragma once
// The background fillers of the CPU table: the watched processes (every
// transfer.interval / 2 seconds) and the agent with its updater (every interval.agent
// seconds). A CPU percent needs a one-second measurement, so it is taken here, ahead of
// the collections, which only read the table.
//
// All pids of one pass share a single one-second window: every pid's CPU time is read,
// the sampler sleeps once, and every pid's CPU time is read again. Each value is still
// that pid's CPU percent over one second, and a pass takes one second however many
// processes match.
#include <cstdint>
#include <vector>

#include "collect/monitor_lists.h"
#include "collect/process_cpu_table.h"
#include "exec/shell_runner.h"
#include "procfs/process_reader.h"

namespace vigil {

class ProcessCpuSampler {
 public:
  ProcessCpuSampler(const ProcessReader& reader, ShellRunner& shell, const PublishedMonitorLists& lists,
                    ProcessCpuTable& table, Clock& clock = SystemClock(), int32_t own_pid = 0);

  // "ps aux", the lines holding each watched name, their pids measured.
  void UpdateCommonProcessStat();
  // The agent's own pid (negative values as 0), then the updater's when it runs. The
  // updater lookup is left in the table for the agent metrics.
  void UpdateProcessStat();

  // The CPU percent of each pid over one shared window of `window` (GetPIDCPUPercent for
  // many pids); 0 for a pid that cannot be read. Stops early (nothing stored) when the
  // shell runner is stopped.
  void MeasureAndStore(const std::vector<int32_t>& pids, Duration window = std::chrono::seconds(1));

 private:
  const ProcessReader& reader_;
  ShellRunner& shell_;
  const PublishedMonitorLists& lists_;
  ProcessCpuTable& table_;
  Clock& clock_;
  const int32_t own_pid_;
};

}  // namespace vigil
