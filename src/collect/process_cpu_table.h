#pragma once
// The CPU percent of processes, measured ahead of time by the background samplers and
// read by the collectors (GProcessCPUMap). Entries are only added or overwritten.
#include <absl/status/statusor.h>

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

namespace vigil {

class ProcessCpuTable {
 public:
  // Writers exclusive.
  void addProcessStat(int32_t pid, double cpu);
  // Readers shared. NotFound "[getProcessStat] GProcessCPUMap no this pid" (after logging)
  // when the pid was never measured.
  absl::StatusOr<double> getProcessStat(int32_t pid) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex GProcessCPUMapLocker;
  std::unordered_map<int32_t, double> GProcessCPUMap;
};

}  // namespace vigil
