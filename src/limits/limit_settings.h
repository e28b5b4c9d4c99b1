#pragma once
// What the resource limits need of the configuration and of the switches decided at
// start-up, as one plain value: the limit operations read nothing global themselves.
#include <cstdint>

#include "config/global_config.h"

namespace vigil {

struct LimitSettings {
  bool cpu_on = false;  // the CPU limit is applied (CGroupCpuSwitch)
  bool mem_on = false;  // the memory limit is applied (CGroupMemSwitch)
  double cpu = 0;       // `limit.cpu`: percent of one CPU
  int64_t memory = 0;   // `limit.memory`: megabytes (MiB)
};

// The switches of cgroup_switch.h (SetCGroupSwitch must have run) and the `limit` values
// of the configuration at start.
LimitSettings CurrentLimitSettings(const LimitConfig& limit);

// The CFS period the CPU limit uses, in microseconds.
inline constexpr int64_t kCpuPeriodMicros = 100000;

// Quota per period for `cpu` percent of one CPU: the integer part of `cpu`, at least 1
// (a value below 1, NaN included, counts as 1), times period / 100. So 20 gives 20000,
// 0.5 gives 1000 and 150 gives 150000. Values too large for the arithmetic are capped.
int64_t CpuQuotaMicros(double cpu);

// Bytes for `memory` MiB; 0 or less counts as 1 MiB.
int64_t MemoryLimitBytes(int64_t memory);

}  // namespace vigil
