#include "collect/process_cpu_table.h"

#include <absl/status/status.h>

#include <mutex>

#include "log/logger.h"

namespace vigil {

void ProcessCpuTable::addProcessStat(int32_t pid, double cpu) {
  std::unique_lock lk(GProcessCPUMapLocker);
  GProcessCPUMap[pid] = cpu;
}

absl::StatusOr<double> ProcessCpuTable::getProcessStat(int32_t pid) const {
  {
    // The inner block releases the lock before a miss is logged, so writers don't wait for the
    // logger.
    std::shared_lock lk(GProcessCPUMapLocker);
    if (auto it = GProcessCPUMap.find(pid); it != GProcessCPUMap.end()) return it->second;
  }
  ERRORF("[funcs][getProcessStat] Pid is not existed.\n");
  return absl::NotFoundError("[getProcessStat] GProcessCPUMap no this pid");
}

size_t ProcessCpuTable::Size() const {
  std::shared_lock lk(GProcessCPUMapLocker);
  return GProcessCPUMap.size();
}

void ProcessCpuTable::SetUpdaterLookup(absl::StatusOr<pid_t> pid, SysTime at) {
  std::unique_lock lk(GProcessCPUMapLocker);
  updater_ = std::move(pid);
  updater_at_ = at;
}

std::optional<absl::StatusOr<pid_t>> ProcessCpuTable::UpdaterLookupSince(SysTime since) const {
  std::shared_lock lk(GProcessCPUMapLocker);
  if (!updater_ || updater_at_ < since) return std::nullopt;
  return updater_;
}

}  // namespace vigil
