#pragma once
// Runs the collectors in groups on fixed periods, stamps their samples with the host,
// the tick time and the period, and pushes them into the bounded sample queue. Also runs
// the history samplers that collectors compute differences from.
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metric/metric_value.h"
#include "util/bounded_queue.h"
#include "util/clock.h"
#include "util/random.h"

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

using SampleQueue = BoundedQueue<MetricPtr>;

// The scheduler's counters, read by the self statistics.
struct CollectCounters {
  std::atomic<int64_t> BuiltInProcesNum{0};
  std::atomic<int64_t> BuiltInCurrentLatency{0};
  std::atomic<int64_t> BuiltInMaxLatency{0};
  std::atomic<int64_t> LastUploadTime{0};
  std::atomic<int64_t> StartTime{0};
};
CollectCounters& BuiltInCounters();

// Collectors by the name of their operation ("CpuMetrics", "MemMetrics", ...). Families
// register theirs at start-up; groups hold the collectors that exist.
using CollectorTable = std::map<std::string, std::function<CollectResult()>>;

// The fifteen groups, from the current configuration.
std::vector<FuncsAndInterval> BuildMappers(const CollectorTable& collectors);

// Hooks the history warm-up calls; an empty hook is skipped.
struct HistorySamplers {
  std::function<void()> UpdateIfStats;
  std::function<void()> UpdateProcessStat;
  std::function<void()> UpdateCommonProcessStat;
  std::function<void()> UpdateCpuStat;
  std::function<void()> UpdateDiskStats;
  std::function<void(const std::string& logdir)> CollectKernelLog;
};

class Scheduler {
 public:
  Scheduler(SampleQueue& queue, CollectCounters& counters, Clock& clock = SystemClock(),
            Random& random = ProcessRandom());

  // Waits one second, then starts one task per group (none when transfer is disabled).
  void Collect(const std::vector<FuncsAndInterval>& mappers);
  // The loop of one group: random start offset, then one pass per tick.
  void GroupLoop(const FuncsAndInterval& group);
  // One pass at tick time t.
  void RunPass(const FuncsAndInterval& group, SysTime t);

  // The history warm-up: starts the samplers and runs the CPU and disk sampler.
  void InitDataHistory(HistorySamplers hooks);

  // Ends the loops at their next wake-up (tests only; the agent never stops them).
  void Stop() { stop_.store(true); }
  bool Stopped() const { return stop_.load(); }

 private:
  SampleQueue& queue_;
  CollectCounters& counters_;
  Clock& clock_;
  Random& random_;
  std::atomic<bool> stop_{false};
};

}  // namespace vigil
