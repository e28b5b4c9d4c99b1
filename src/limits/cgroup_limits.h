#pragma once
// The agent's own control groups: at start-up it removes the groups a previous run left,
// raises its scheduling priority, caps its CPU and memory use in a group named
// "vigil3_agent" under the host's cgroup hierarchy (version 1 or 2) and moves itself into
// it. Nothing here runs again later; a configuration reload does not change the limits.
// Every failure is logged and the agent runs on without that limit.
//
// Start-up, at its very end (after SetCGroupSwitch ran early, see cgroup_switch.h):
//
//   CGroupLimits limits({.settings = CurrentLimitSettings(), .stop = stop});
//   limits.DeleteCGroupsMountPoint();
//   limits.StartCGroup(mem_total_kb);  // MemTotal of /proc/meminfo, 0 when unread
//
// Each call first pauses (2 seconds) on the options' clock; a stop request cuts the pause
// short and the call then does nothing more (the agent is ending).
#include <sys/types.h>

#include <absl/status/status.h>

#include <cstdint>
#include <stop_token>
#include <string>

#include "limits/cgroup_mounts.h"
#include "limits/limit_settings.h"
#include "util/clock.h"

namespace vigil {

struct CGroupLimitsOptions {
  LimitSettings settings{};
  // The mount table naming the cgroup hierarchy.
  std::string mounts_file = "/proc/self/mounts";
  // The pauses; null means SystemClock().
  Clock* clock = nullptr;
  // The pause before each start-up step (an agent started in-process by a test need not
  // wait for it).
  Duration pause = std::chrono::seconds(2);
  // Cuts the pauses short.
  std::stop_token stop{};
  // The process to limit and renice; 0 means the agent itself (getpid()).
  pid_t pid = 0;
};

class CGroupLimits {
 public:
  // The nice value the agent takes.
  static constexpr int kNice = -5;
  // Above this host memory (kilobytes: 127 GiB) the memory limit is kBigHostMemoryLimit
  // whatever the configuration says.
  static constexpr uint64_t kBigHostKb = 133169152;
  static constexpr int64_t kBigHostMemoryLimit = 1073741824;

  explicit CGroupLimits(CGroupLimitsOptions options);

  // Finds the hierarchy in the mount table and records it (the accessors below). Fails
  // as FindCGroupLayout does; the state stays as it was then.
  absl::Status findCGroupsMountPoint();

  // Pause, then removes the (empty) groups of a previous run: the CPU group, then the
  // memory group. Runs whatever the switches say.
  void DeleteCGroupsMountPoint();

  // Pause; the priority of the process becomes kNice; then, when a switch is on, the
  // limits are written and the process joins its groups. `memTotal` is the host's memory
  // in kilobytes, 0 when unknown (the configured memory limit then holds).
  void StartCGroup(uint64_t memTotal);

  // Creates `dir` and writes the CPU limit: "<quota> <period>" to cpu.max under version
  // 2; the period to cpu.cfs_period_us and then the quota to cpu.cfs_quota_us under
  // version 1 (a failed period leaves the quota unwritten).
  void LimitCpu(const std::string& dir, const std::string& period, const std::string& quota);

  // Creates `dir` and writes the byte count to memory.max and then memory.swap.max under
  // version 2 (so the group cannot swap beyond its memory either; a failed memory.max
  // leaves swap unwritten), to memory.limit_in_bytes under version 1.
  void LimitMem(const std::string& dir, const std::string& bytes);

  // Prints "add pid <pid>" on standard output and writes `pid` to cgroup.procs, which
  // moves the whole process, every thread of it: of the one group under version 2 (when
  // either switch is on); under version 1 of the CPU group when its switch is on and then
  // of the memory group when its switch is on, unless joining the CPU group failed.
  void AddTask(const std::string& pid);

  bool IsCgroupV2() const { return layout_.v2; }
  const std::string& CGroupDir() const { return layout_.root; }
  const std::string& CGroupDirCpu() const { return layout_.cpu; }
  const std::string& CGroupDirMem() const { return layout_.memory; }

 private:
  // Sleeps the pause of the options; false when a stop was requested.
  bool Pause();

  CGroupLimitsOptions options_;
  Clock& clock_;
  CGroupLayout layout_;
};

}  // namespace vigil
