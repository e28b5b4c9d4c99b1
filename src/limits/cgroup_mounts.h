#pragma once
// Where the host's control-group hierarchy is mounted, and so where the agent's own
// groups live.
#include <absl/status/statusor.h>

#include <string>

namespace vigil {

// The name of the agent's own group under each hierarchy.
inline constexpr const char* kAgentGroupName = "vigil3_agent";

struct CGroupLayout {
  bool v2 = false;     // a unified (version 2) hierarchy
  std::string root;    // the cgroup root directory
  std::string cpu;     // the agent's CPU group
  std::string memory;  // the agent's memory group (the CPU group under version 2)
};

// Reads the mount table at `mounts_file` (production: "/proc/self/mounts"); the first
// line whose type (third field, fields split at single blanks) is "cgroup2" or "cgroup"
// decides:
// - "cgroup2" mounted at M: root M, both groups M/vigil3_agent;
// - "cgroup" mounted at M: root R = M without its last path component (the mount
//   /sys/fs/cgroup/cpu,cpuacct gives /sys/fs/cgroup), groups R/cpu/vigil3_agent and
//   R/memory/vigil3_agent.
// A file that cannot be opened or read fails after an error is logged; a table without
// such a line fails with "neither cgroup v1 nor v2 is mounted" (the caller logs it).
absl::StatusOr<CGroupLayout> FindCGroupLayout(const std::string& mounts_file);

}  // namespace vigil
