/*
 * Confines one process, the agent by default, by writing text values into control files of the
 * cgroup hierarchy found in the mount table. The removal step and the start step each wait, look
 * the mount up afresh and store it in layout_, which supplies the group paths and the version
 * choice. Removal belongs before the start step, since a group that holds the process cannot be
 * removed. Limits are written first and the process joins last, so that it enters groups that
 * already carry their caps.
 */
#include "limits/cgroup_limits.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "limits/cgroup_files.h"
#include "limits/priority.h"
#include "log/logger.h"
#include "log/stdout_line.h"

namespace vigil {
// The clock is chosen from options_, because the parameter has been moved from by then; options_
// must therefore stay declared before clock_. A clock passed in is held by reference and must
// outlive this object.
CGroupLimits::CGroupLimits(CGroupLimitsOptions options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : SystemClock()) {}

bool CGroupLimits::Pause() { return clock_.SleepFor(options_.pause, options_.stop); }

// Must have succeeded before AddTask is called, which builds its file names from layout_; until
// then both group paths are empty strings.
absl::Status CGroupLimits::findCGroupsMountPoint() {
  auto layout = FindCGroupLayout(options_.mounts_file);
  if (!layout.ok()) return layout.status();
  layout_ = *std::move(layout);
  return absl::OkStatus();
}

void CGroupLimits::DeleteCGroupsMountPoint() {
  if (!Pause()) return;
  if (absl::Status st = findCGroupsMountPoint(); !st.ok()) {
    ERROR("[cgroup][deleteCGroupsMountPoint] start cgroup failed,", std::string(st.message()));
    return;
  }
  removeFile(CGroupDirCpu());
  // Under version 2 this is the same directory, gone by now: nothing happens.
  removeFile(CGroupDirMem());
}

void CGroupLimits::StartCGroup(uint64_t memTotal) {
  if (!Pause()) return;
  const pid_t pid = options_.pid != 0 ? options_.pid : ::getpid();
  SetPriority(pid, kNice);
  const LimitSettings& s = options_.settings;
  if (!s.cpu_on && !s.mem_on) return;
  if (absl::Status st = findCGroupsMountPoint(); !st.ok()) {
    ERROR("[cgroup][StartCGroup] start cgroup failed,", std::string(st.message()));
    return;
  }
  if (s.cpu_on) {
    LimitCpu(CGroupDirCpu(), std::to_string(kCpuPeriodMicros), std::to_string(CpuQuotaMicros(s.cpu)));
  }
  if (s.mem_on) {
    // A configured 200 gives 209715200 bytes, kept on a host of 16777216 kB (16 GiB) but replaced
    // by 1073741824 on one of 134217728 kB (128 GiB).
    int64_t limit = MemoryLimitBytes(s.memory);
    if (memTotal != 0) {
      if (memTotal <= kBigHostKb) {
        INFOF("[cgroup][StartCGroup] Memory <= 127GB, %d, set cgroup limit memory as %d\n", memTotal, limit);
      } else {
        INFOF("[cgroup][StartCGroup] Memory > 127GB, %d, set cgroup limit memory as 1GB\n", memTotal);
        limit = kBigHostMemoryLimit;
      }
    }
    LimitMem(CGroupDirMem(), std::to_string(limit));
  }
  // Runs even when a limit above could not be written: those calls only log, so the process may
  // join a group without that cap.
  AddTask(std::to_string(pid));
}

void CGroupLimits::LimitCpu(const std::string& dir, const std::string& period, const std::string& quota) {
  if (absl::Status st = MakeGroupDir(dir); !st.ok()) {
    ERRORF("[cgroup][LimitCpu] mkdir %s failed,%s", dir, std::string(st.message()));
    return;
  }
  if (IsCgroupV2()) {
    // At 20 percent the file receives "20000 100000", that is 20 ms of CPU time in each 100 ms
    // period.
    if (absl::Status st = WriteGroupFile(dir + "/cpu.max", quota + " " + period); !st.ok()) {
      ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.max,", std::string(st.message()));
    }
    return;
  }
  if (absl::Status st = WriteGroupFile(dir + "/cpu.cfs_period_us", period); !st.ok()) {
    ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,", std::string(st.message()));
    return;
  }
  if (absl::Status st = WriteGroupFile(dir + "/cpu.cfs_quota_us", quota); !st.ok()) {
    ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,", std::string(st.message()));
  }
}

void CGroupLimits::LimitMem(const std::string& dir, const std::string& bytes) {
  // Under version 2 LimitCpu may already have made this directory, which MakeGroupDir accepts.
  if (absl::Status st = MakeGroupDir(dir); !st.ok()) {
    ERRORF("[cgroup][LimitMem] mkdir %s failed,%s", dir, std::string(st.message()));
    return;
  }
  if (IsCgroupV2()) {
    if (absl::Status st = WriteGroupFile(dir + "/memory.max", bytes); !st.ok()) {
      ERROR("[cgroup][LimitMem] failed to set cgroups memory.max,", std::string(st.message()));
      return;
    }
    if (absl::Status st = WriteGroupFile(dir + "/memory.swap.max", bytes); !st.ok()) {
      ERROR("[cgroup][LimitMem] failed to set cgroups memory.swap.max,", std::string(st.message()));
    }
    return;
  }
  if (absl::Status st = WriteGroupFile(dir + "/memory.limit_in_bytes", bytes); !st.ok()) {
    ERROR("[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,", std::string(st.message()));
  }
}

void CGroupLimits::AddTask(const std::string& pid) {
  PrintToStdout("add pid " + pid + "\n");
  const LimitSettings& s = options_.settings;
  if (IsCgroupV2()) {
    if (!s.cpu_on && !s.mem_on) return;
    if (absl::Status st = WriteGroupFile(CGroupDirCpu() + "/cgroup.procs", pid); !st.ok()) {
      ERROR("[cgroup][AddTask] failed to add task to cgroup v2,", std::string(st.message()));
    }
    return;
  }
  // Version 1 has separate CPU and memory groups, so the pid is written once per enabled limit.
  if (s.cpu_on) {
    if (absl::Status st = WriteGroupFile(CGroupDirCpu() + "/cgroup.procs", pid); !st.ok()) {
      ERROR("[cgroup][AddTask] failed to add cpu tasks,", std::string(st.message()));
      return;
    }
  }
  if (s.mem_on) {
    if (absl::Status st = WriteGroupFile(CGroupDirMem() + "/cgroup.procs", pid); !st.ok()) {
      ERROR("[cgroup][AddTask] failed to add memory tasks,", std::string(st.message()));
    }
  }
}

}  // namespace vigil
