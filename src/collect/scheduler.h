#pragma once
// Runs the collectors in groups on fixed periods, stamps their samples with the host,
// the tick time and the period, and pushes them into the bounded sample queue. Also runs
// the history samplers that collectors compute differences from.
#include <absl/status/statusor.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "metric/metric_value.h"
#include "metric/sample_queue.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/task_group.h"
#include "util/timer_pool.h"

namespace vigil {

// A collector returns no list (failure or nothing to report) or a list, possibly empty.
using CollectResult = std::optional<MetricList>;

struct Collector {
  std::string name;  // used in log lines
  std::function<CollectResult()> fn;
};

struct FuncsAndInterval {
  std::vector<Collector> Fs;
  int64_t Interval = 60;
};

// The scheduler's counters, read by the self statistics.
struct CollectCounters {
  std::atomic<int64_t> BuiltInProcesNum{0};
  std::atomic<int64_t> BuiltInCurrentLatency{0};
  std::atomic<int64_t> BuiltInMaxLatency{0};
  std::atomic<int64_t> LastUploadTime{0};
  std::atomic<int64_t> StartTime{0};
};
CollectCounters& BuiltInCounters();

// Collectors by the name of their operation ("CpuMetrics", "MemMetrics", ...). Each
// collector family offers its own table (one line per collector); the agent merges them
// with AddCollectors.
using CollectorTable = std::map<std::string, std::function<CollectResult()>>;

// Adds a family's collectors to `into`; a name offered twice is an error.
absl::Status AddCollectors(CollectorTable& into, const CollectorTable& family);

// The fifteen groups, from the current configuration. Every name of `collectors` must be
// one the groups know: a misspelt or unknown name is an error, so that a collector is
// never left out silently. Names the groups know but nobody offers are left out.
absl::StatusOr<std::vector<FuncsAndInterval>> BuildMappers(const CollectorTable& collectors, const GlobalConfig& cfg);

// Hooks the history warm-up calls; an empty hook is skipped.
struct HistorySamplers {
  std::function<void()> UpdateIfStats;
  std::function<void()> UpdateProcessStat;
  std::function<void()> UpdateCommonProcessStat;
  std::function<void()> UpdateCpuStat;
  std::function<void()> UpdateDiskStats;
  std::function<void(const std::string& logdir, std::stop_token stop)> CollectKernelLog;
};

// Every collection group and history sampler is a job of one timer pool, which its
// owner runs: a group's pass runs on a thread of its own only while it overlaps
// another's, so a slow collector delays no other group.
class Scheduler {
 public:
  // `pool` runs the jobs, on its clock; the scheduler must outlive the pool's Run.
  Scheduler(SampleQueue& queue, CollectCounters& counters, TimerPool& pool, Random& random = ProcessRandom(),
            RuntimeConfig& config = ProcessConfig());

  // Waits one second (or until `tasks` stops), then adds every group that has collectors
  // to the pool (none when transfer is disabled).
  void Collect(const std::vector<FuncsAndInterval>& mappers, TaskGroup& tasks);
  // Adds one group to the pool: random start offset, then one pass per tick, until Stop().
  void AddGroup(const FuncsAndInterval& group);
  // One pass at tick time t.
  void RunPass(const FuncsAndInterval& group, SysTime t);

  // The history warm-up: writes back the samplers' fallback periods, then adds to the
  // pool each sampler that has a hook, and the CPU and disk samplers (every second) when
  // either has one; and starts in `tasks` the task "klog-follow" for the kernel-log
  // reader.
  void InitDataHistory(HistorySamplers hooks, TaskGroup& tasks);

  // The common-process sampler's pause for a transfer period of `transfer_interval`
  // seconds: half of it, to the millisecond (500 ms for 1 s), never below the timer
  // pool's floor.
  static Duration CommonProcessPeriod(int64_t transfer_interval);

  // Ends every job of this scheduler: no pass or sampler run starts after it.
  void Stop() {
    std::lock_guard lk(runs_mu_);
    stop_.request_stop();
  }
  bool Stopped() const { return stop_.stop_requested(); }
  // Waits up to `limit` for the passes and sampler runs in progress to return (their
  // samples are then in the queue); false when some are still running.
  bool WaitForRunsFor(Duration limit);

 private:
  // interval.*key in force; 0 or less is settled as `fallback` first.
  int64_t SettledPeriod(int64_t IntervalConfig::*key, int64_t fallback);
  // `job` counted as a run in progress while it runs, and not started after Stop().
  TimerPool::Job Counted(TimerPool::Job job);

  SampleQueue& queue_;
  CollectCounters& counters_;
  TimerPool& pool_;
  Clock& clock_;  // the pool's
  Random& random_;
  // Read at each pass (the address, the sampling periods); fall-back periods are settled
  // in it.
  RuntimeConfig& config_;

  std::stop_source stop_;
  std::mutex runs_mu_;
  std::condition_variable runs_cv_;  // runs_ reaching 0
  int runs_ = 0;                     // guarded by runs_mu_
};

}  // namespace vigil
