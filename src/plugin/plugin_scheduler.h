#pragma once
// One running plugin (PluginScheduler): a job of the plugins' timer pool that waits a
// random start offset, then runs the plugin on a ticker of the plugin's frequency. The
// pool bounds how many scripts run at once (its threads); a run that falls due while all
// of them are busy waits its turn.
//
// Ticker: ticks fall on start + offset + k * Frequency. At most one tick is held while a
// run lasts: if a run overruns the period, the next run starts as soon as it ends, and
// further ticks that fell due meanwhile are lost. Runs of one plugin never overlap.
//
// Quit (closing the plugin's stop signal) is noticed at the next wait, also when a tick is
// due at the same moment; it never interrupts a run. The agent's shutdown stops the pool,
// which kills a script that is still running.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "plugin/plugin_stats.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/timer_pool.h"

namespace vigil {

// PluginRun as the scheduler calls it; `stop` is the agent's shutdown.
using PluginRunFn = std::function<void(const MonitorItem& item, std::stop_token stop)>;

struct SchedulerEnv {
  Clock* clock = &SystemClock();
  Random* random = &ProcessRandom();  // start offsets
  PluginRunFn run;
};

class PluginScheduler {
 public:
  // `item` has a positive Frequency. `pool` runs on `env.clock`; its stop is the
  // shutdown the runs see.
  PluginScheduler(std::shared_ptr<const MonitorItem> item, SchedulerEnv env, TimerPool& pool);
  // Closes Quit and waits for a run in progress.
  ~PluginScheduler();
  PluginScheduler(const PluginScheduler&) = delete;
  PluginScheduler& operator=(const PluginScheduler&) = delete;

  // Schedule: adds the plugin's job to the pool and returns at once.
  void Schedule();
  // Closes Quit (once is enough; more calls change nothing).
  void Quit();
  // No run is in progress and none will start: quit, or the pool stopped (or never
  // scheduled).
  bool Done() const;

  const MonitorItem& Plugin() const { return *item_; }

 private:
  // What the pool's job shares with the scheduler: the job may outlive the scheduler (it
  // stays queued until its next due time, then ends without running).
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool quit = false;
    bool running = false;
    bool scheduled = false;
    bool ended = false;
  };

  const std::shared_ptr<const MonitorItem> item_;
  const SchedulerEnv env_;
  TimerPool& pool_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vigil
