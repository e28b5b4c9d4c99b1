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

class Scheduler {
 public:
  Scheduler(SampleQueue& queue, CollectCounters& counters, Clock& clock = SystemClock(),
            Random& random = ProcessRandom(), RuntimeConfig& config = ProcessConfig());

  // Waits one second, then starts in `tasks` the task "collect" that runs every group
  // that has collectors (none when transfer is disabled, nor when no group has any). The
  // groups share a timer pool (the one UsePool gave, then no task is started): a group's
  // pass runs on a thread of its own only while it overlaps another's, so a slow collector
  // delays no other group.
  void Collect(const std::vector<FuncsAndInterval>& mappers, TaskGroup& tasks);
  // Runs one group alone on the calling thread: random start offset, then one pass per
  // tick, until `stop` or Stop().
  void GroupLoop(const FuncsAndInterval& group, std::stop_token stop = {});
  // One pass at tick time t.
  void RunPass(const FuncsAndInterval& group, SysTime t);

  // The history warm-up: writes back the samplers' fallback periods, then schedules each
  // sampler that has a hook, and the CPU and disk samplers (every second) when either has
  // one, on the timer pool the collection groups share (the task "collect" of the
  // scheduler's own pool starts in `tasks` if not yet started); and starts the task
  // "klog-follow" for the kernel-log reader.
  void InitDataHistory(HistorySamplers hooks, TaskGroup& tasks);

  // The common-process sampler's pause for a transfer period of `transfer_interval`
  // seconds: half of it, to the millisecond (500 ms for 1 s), never below the timer
  // pool's floor.
  static Duration CommonProcessPeriod(int64_t transfer_interval);

  // Runs the groups and samplers as jobs of `pool`, which its owner runs, instead of on
  // the scheduler's own pool and its task "collect". Called before Collect and
  // InitDataHistory. `pool` must run on the scheduler's clock, and the scheduler must
  // outlive the pool's Run.
  void UsePool(TimerPool& pool) { pool_ = &pool; }

  // Ends every loop of this scheduler at once (also when its task group is not stopped):
  // no pass or sampler run starts after it.
  void Stop() {
    std::lock_guard lk(runs_mu_);
    stop_.request_stop();
  }
  bool Stopped() const { return stop_.stop_requested(); }
  // Waits up to `limit` for the passes and sampler runs in progress to return (their
  // samples are then in the queue); false when some are still running. On a pool of its
  // own, joining the task "collect" waits for them as well.
  bool WaitForRunsFor(Duration limit);

 private:
  SampleQueue& queue_;
  CollectCounters& counters_;
  Clock& clock_;
  // interval.*key in force; 0 or less is settled as `fallback` first.
  int64_t SettledPeriod(int64_t IntervalConfig::*key, int64_t fallback);

  Random& random_;
  // Read at each pass (the address, the sampling periods); fall-back periods are settled
  // in it.
  RuntimeConfig& config_;
  // Schedules the group loop of `group` on `pool`.
  void AddGroup(TimerPool& pool, const FuncsAndInterval& group);
  // `job` counted as a run in progress while it runs, and not started after Stop().
  TimerPool::Job Counted(TimerPool::Job job);
  void RunPool(TimerPool& pool, std::stop_token stop);

  std::stop_source stop_;
  // Starts the task "collect" that runs `pool_`, once: the groups and the samplers share
  // it, and the first of Collect and InitDataHistory to schedule something starts it in
  // its group.
  void StartPool(TaskGroup& tasks);

  // The collection groups and the history samplers: on `own_pool_` unless UsePool gave
  // another.
  TimerPool own_pool_{"collect", clock_};
  TimerPool* pool_ = &own_pool_;
  std::once_flag pool_started_;

  std::mutex runs_mu_;
  std::condition_variable runs_cv_;  // runs_ reaching 0
  int runs_ = 0;                     // guarded by runs_mu_
};

}  // namespace vigil
