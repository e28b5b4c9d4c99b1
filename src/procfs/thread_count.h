#pragma once
// The threads of the whole host against the largest process id: every task of every
// process under <proc>, counted once each.
#include <absl/status/statusor.h>

#include "procfs/host_root.h"

namespace vigil {

struct ThreadCount {
  double Count = 0;        // threads on the host
  double UsedPercent = 0;  // Count * 100 / pid_max
};

// Reads <proc>/sys/kernel/pid_max, lists <proc> (sorted by name) and the task/ directory
// of every entry beginning with a digit. A process that ends between the listing and its
// task directory fails the whole count (and logs the path), as does an unreadable or
// malformed pid_max.
absl::StatusOr<ThreadCount> ProcessPercentThread(const HostRoot& root);

}  // namespace vigil
