#pragma once
// The plugins as the agent runs them: the sync task with its schedulers, the runs, the
// statistics and their exporter.
#include <memory>

#include "collect/monitor_lists.h"
#include "config/runtime_config.h"
#include "heartbeat/heartbeat_calls.h"
#include "plugin/plugin_exporter.h"
#include "plugin/plugin_run.h"
#include "plugin/plugin_sync.h"
#include "util/timer_pool.h"

namespace vigil {

struct PluginsOptions {
  Clock* clock = &SystemClock();
  Random* random = &ProcessRandom();  // start offsets and job ids
  PluginRunOptions run;               // its clock and random are set from the above
  OutputLine out = PrintToStdout;
  // The configuration in force (plugin directory, address, batch size, gray switch); the
  // sync and export periods are read from it at start.
  const RuntimeConfig* config = &ProcessConfig();
};

class Plugins {
 public:
  // `lists` receives the watched processes and ports of every answer.
  Plugins(HeartbeatClient& hbs, PluginTransport& transport, PublishedMonitorLists& lists, PluginsOptions options = {});

  // SyncMinePlugins: adds the sync and the export of the statistics (every
  // heartbeat.interval, read once) to `timers`, which runs on the plugins' clock. The
  // pool's stop ends the sync and the schedulers it started; Stop() then waits for them.
  void SyncMinePlugins(TimerPool& timers, const PluginGaugeFamilies& gauges);
  // Stops every scheduler (scripts still running are killed) and waits for them.
  void Stop() { sync_.StopAll(); }

  PluginStats& stats() { return runner_.stats(); }
  PluginSync& sync() { return sync_; }
  PluginRunner& runner() { return runner_; }

 private:
  static PluginsOptions WithSources(PluginsOptions options);

  const PluginsOptions options_;
  PluginRunner runner_;
  PluginSync sync_;
};

}  // namespace vigil
