#pragma once
// The plugin list sync (syncMinePlugins): at a fixed period asks the heartbeat server for
// this host's monitor items, processes and ports; publishes the watch lists; keeps the
// plugin directory clean; stops the schedulers of plugins that are gone or whose digest
// text changed and starts one for each new plugin.
//
// A plugin's identity is its whole ScriptMD5 text. Plugins and PluginsWithScheduler have
// the same keys at all times; they belong to the sync task (the lock below only lets
// tests and the statistics look at them).
//
// What one answer can cost is bounded: at most `max_plugins` plugins are taken from it
// (the rest are refused with one line), the schedulers are jobs of one timer pool whose
// `max_running` threads are the most scripts that run at once, and an item that lists a
// script name an earlier item of the answer lists with another digest is refused (the two
// would replace each other's file), with one line per answer.
#include <absl/status/statusor.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "collect/monitor_lists.h"
#include "config/runtime_config.h"
#include "plugin/plugin_dir_cleanup.h"
#include "plugin/plugin_scheduler.h"
#include "util/timer_pool.h"
#include "vigil3.pb.h"

namespace vigil {

// MinePlugins for the given address.
using MinePluginsFn = std::function<absl::StatusOr<vigil3::MonitorItemsResponse>(const std::string& ip)>;

struct PluginSyncOptions {
  Clock* clock = &SystemClock();
  SchedulerEnv scheduler;  // the schedulers' clock, random offsets and PluginRun
  MinePluginsFn mine;
  PublishedMonitorLists* lists = nullptr;
  OutputLine out = PrintToStdout;
  // Scripts running at once; more wait their turn.
  int max_running = 8;
  // Plugins taken from one answer.
  size_t max_plugins = 1000;
  // The plugin directory and the address at every sync; the period at start.
  const RuntimeConfig* config = &ProcessConfig();
};

class PluginSync {
 public:
  explicit PluginSync(PluginSyncOptions options);
  // Stops every scheduler and waits for them.
  ~PluginSync();
  PluginSync(const PluginSync&) = delete;
  PluginSync& operator=(const PluginSync&) = delete;

  // syncMinePlugins as a job of `timers` (which runs on this sync's clock): reads
  // heartbeat.interval once (0 or less: 60 s), then every interval runs one cycle. The job
  // ends after a directory that could not be read (the schedulers keep running then); the
  // pool's stop is the shutdown the schedulers and runs see.
  void syncMinePlugins(TimerPool& timers);
  // One cycle; false when the plugin directory could not be read.
  bool SyncOnce(std::stop_token stop);

  // AddNewPlugins: adds and starts every plugin whose identity is not yet known.
  void AddNewPlugins(const std::map<std::string, MonitorItem>& plugins, std::stop_token stop);

  // Stops every plugin and waits for all scheduler threads.
  void StopAll();

  // A copy of Plugins.
  std::map<std::string, MonitorItem> Plugins() const;
  // Scheduler threads that have not ended yet (stopped ones included until they end).
  int LiveSchedulers() const;

 private:
  // heartbeat.interval in force (0 or less: 60 seconds).
  Duration SyncInterval() const;
  // Stops the plugin with identity `key`: its Quit is closed and it leaves both maps.
  void StopPlugin(const std::string& key);
  // Forgets schedulers that were stopped and have ended.
  void ReapStopped();
  // The plugins of an answer by identity, without those refused (logged).
  std::map<std::string, MonitorItem> Accepted(const vigil3::MonitorItemsResponse& answer) const;
  // The pool of the schedulers, started on first use; the agent's `shutdown` stops it.
  TimerPool& PoolLocked(std::stop_token shutdown);

  const PluginSyncOptions options_;
  mutable std::mutex mu_;                                                   // guards the maps and the stopped list
  std::map<std::string, std::shared_ptr<const MonitorItem>> plugins_;       // Plugins
  std::map<std::string, std::unique_ptr<PluginScheduler>> with_scheduler_;  // PluginsWithScheduler
  std::list<std::unique_ptr<PluginScheduler>> stopped_;                     // quit, not yet ended
  // The schedulers' pool and the thread that runs it (guarded by mu_). StopAll stops it
  // and waits for its runs before the schedulers and then the pool go.
  std::unique_ptr<TimerPool> pool_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> shutdown_stops_pool_;
  std::jthread pool_thread_;
};

}  // namespace vigil
