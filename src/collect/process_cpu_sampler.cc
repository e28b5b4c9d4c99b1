#include "collect/process_cpu_sampler.h"

#include <unistd.h>

#include <optional>
#include <string_view>
#include <unordered_set>

#include "collect/ps_lines.h"
#include "collect/updater_pid.h"
#include "log/logger.h"
#include "procfs/text.h"

namespace vigil {

// An own_pid of 0 stands for the calling process.
ProcessCpuSampler::ProcessCpuSampler(const ProcessReader& reader, ShellRunner& shell,
                                     const PublishedMonitorLists& lists, ProcessCpuTable& table, Clock& clock,
                                     int32_t own_pid)
    : reader_(reader),
      shell_(shell),
      lists_(lists),
      table_(table),
      clock_(clock),
      own_pid_(own_pid != 0 ? own_pid : static_cast<int32_t>(::getpid())) {}

void ProcessCpuSampler::MeasureAndStore(const std::vector<int32_t>& pids, Duration window) {
  if (pids.empty()) return;
  // Kept in step with `pids` by index. An empty slot marks a failed first reading, and that pid
  // ends up with 0.
  std::vector<std::optional<double>> before(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    absl::StatusOr<double> cpu = reader_.CpuSeconds(pids[i]);
    if (cpu.ok()) {
      before[i] = *cpu;
    } else {
      ERRORF("[funcs][GetPIDCPUPercent] Get process error: %v \n", std::string(cpu.status().message()));
    }
  }
  const SysTime t0 = clock_.Now();
  // An interrupted sleep returns before any write, so earlier values stay in the table.
  if (!clock_.SleepFor(window, shell_.Token())) return;
  // The time that really passed, since a sleep can last longer than asked.
  const double wall = std::chrono::duration<double>(clock_.Now() - t0).count();
  for (size_t i = 0; i < pids.size(); ++i) {
    double percent = 0;
    if (before[i]) {
      absl::StatusOr<double> after = reader_.CpuSeconds(pids[i]);
      if (after.ok()) {
        percent = CpuPercentBetween(*before[i], *after, wall);
      } else {
        ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %v \n", std::string(after.status().message()));
      }
    }
    // A clock step back between the readings must not report negative use for the agent.
    if (pids[i] == own_pid_ && percent < 0) percent = 0;
    // Failed readings are stored too: the 0 replaces an older percent, so a process that has ended
    // doesn't keep its last value.
    table_.addProcessStat(pids[i], percent);
  }
}

void ProcessCpuSampler::UpdateCommonProcessStat() {
  const std::shared_ptr<const MonitorLists> lists = lists_.Current();
  if (lists->MonitorProcesses.empty()) return;
  absl::StatusOr<std::string> ps = shell_.getProgramOutBytes({"ps", "aux"});
  if (!ps.ok()) return;
  // One scan of the output for all names; a pid on several names' lines is measured once.
  std::vector<std::string_view> names;
  names.reserve(lists->MonitorProcesses.size());
  for (const MonitorProcess& entry : lists->MonitorProcesses) names.push_back(entry.ProcessName);
  std::vector<int32_t> pids;
  std::unordered_set<int32_t> seen;
  for (int32_t pid : PidsOfPsLines(LinesHoldingAny(*ps, names))) {
    // insert reports whether the pid is new, which drops repeats and keeps the order of first
    // appearance.
    if (seen.insert(pid).second) pids.push_back(pid);
  }
  MeasureAndStore(pids);
}

void ProcessCpuSampler::UpdateProcessStat() {
  std::vector<int32_t> pids{own_pid_};
  absl::StatusOr<pid_t> updater = getPid(reader_, own_pid_);
  if (updater.ok() && *updater > 0) pids.push_back(*updater);
  table_.SetUpdaterLookup(std::move(updater), clock_.Now());
  MeasureAndStore(pids);
}

}  // namespace vigil
