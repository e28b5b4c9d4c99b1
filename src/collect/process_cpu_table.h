#pragma once
// The CPU percent of processes, measured ahead of time by the background samplers and
// read by the collectors (GProcessCPUMap). Entries are only added or overwritten.
#include <sys/types.h>

#include <absl/status/statusor.h>

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "util/clock.h"

namespace vigil {

class ProcessCpuTable {
 public:
  // Writers exclusive.
  void addProcessStat(int32_t pid, double cpu);
  // Readers shared. NotFound "[getProcessStat] GProcessCPUMap no this pid" (after logging)
  // when the pid was never measured.
  absl::StatusOr<double> getProcessStat(int32_t pid) const;
  size_t Size() const;

  // The updater's pid as the sampler's last pass found it, and when. The agent metrics of
  // the same period read it instead of looking again: the lookup reads the command line
  // of every process on the host.
  void SetUpdaterLookup(absl::StatusOr<pid_t> pid, SysTime at);
  // The last lookup when it was made at or after `since`; nullopt otherwise.
  std::optional<absl::StatusOr<pid_t>> UpdaterLookupSince(SysTime since) const;

 private:
  mutable std::shared_mutex GProcessCPUMapLocker;
  std::unordered_map<int32_t, double> GProcessCPUMap;
  std::optional<absl::StatusOr<pid_t>> updater_;  // guarded by GProcessCPUMapLocker
  SysTime updater_at_{};
};

}  // namespace vigil
