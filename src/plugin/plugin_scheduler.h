#pragma once
// One running plugin (PluginScheduler): a thread of its own that waits a random start
// offset, then runs the plugin on a ticker of the plugin's frequency.
//
// Ticker: ticks fall on start + offset + k * Frequency. At most one tick is held while a
// run lasts: if a run overruns the period, the next run starts as soon as it ends, and
// further ticks that fell due meanwhile are lost. Runs of one plugin never overlap.
//
// Quit (closing the plugin's stop signal) is noticed at the next wait, also when a tick is
// due at the same moment; it never interrupts a run. The agent's shutdown also ends the
// offset wait and kills a script that is still running.
#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "plugin/plugin_stats.h"
#include "util/clock.h"
#include "util/random.h"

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
  // `item` has a positive Frequency. `shutdown` is the agent's stop.
  PluginScheduler(std::shared_ptr<const MonitorItem> item, SchedulerEnv env, std::stop_token shutdown);
  // Closes Quit and waits for the thread.
  ~PluginScheduler();
  PluginScheduler(const PluginScheduler&) = delete;
  PluginScheduler& operator=(const PluginScheduler&) = delete;

  // Schedule: starts the thread and returns at once.
  void Schedule();
  // Closes Quit (once is enough; more calls change nothing).
  void Quit() { quit_.request_stop(); }
  // The thread has ended (or never started).
  bool Done() const { return done_.load(); }

  const MonitorItem& Plugin() const { return *item_; }

 private:
  void Loop();

  const std::shared_ptr<const MonitorItem> item_;
  const SchedulerEnv env_;
  const std::stop_token shutdown_;
  std::stop_source quit_;  // Quit
  // Wakes the waits on Quit or on the shutdown.
  std::stop_source wake_;
  std::stop_callback<std::function<void()>> quit_wakes_;
  std::stop_callback<std::function<void()>> shutdown_wakes_;
  std::atomic<bool> done_{true};
  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace vigil
