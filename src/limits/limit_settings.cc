#include "limits/limit_settings.h"

#include <limits>

#include "config/global_config.h"
#include "limits/cgroup_switch.h"

namespace vigil {

LimitSettings CurrentLimitSettings(const LimitConfig& limit) {
  LimitSettings s;
  s.cpu_on = CGroupCpuSwitch();
  s.mem_on = CGroupMemSwitch();
  s.cpu = limit.cpu;
  s.memory = limit.memory;
  return s;
}

int64_t CpuQuotaMicros(double cpu) {
  constexpr int64_t kPerPercent = kCpuPeriodMicros / 100;
  constexpr int64_t kMaxPercent = std::numeric_limits<int64_t>::max() / kPerPercent;
  // Written so that NaN fails the first test: a conversion of NaN or of a value out of
  // range would be undefined.
  if (!(cpu >= 1)) return kPerPercent;
  if (cpu >= static_cast<double>(kMaxPercent)) return kMaxPercent * kPerPercent;
  return static_cast<int64_t>(cpu) * kPerPercent;
}

int64_t MemoryLimitBytes(int64_t memory) {
  constexpr int64_t kMiB = 1 << 20;
  if (memory <= 0) return kMiB;
  if (memory > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max() / kMiB * kMiB;
  return memory * kMiB;
}

}  // namespace vigil
