/*
 * Wires the script runner and the sync task to one clock, one random source and one configuration,
 * and puts the sync and the statistics export on the same timer pool.
 */
#include "plugin/plugins.h"

namespace vigil {

PluginsOptions Plugins::WithSources(PluginsOptions options) {
  options.run.clock = options.clock;
  options.run.random = options.random;
  options.run.config = options.config;
  return options;
}

// The initializers rely on the declaration order options_, runner_, sync_: the later two read
// options_, and the run callback uses runner_. Destruction goes the other way, so sync_ has waited
// for its schedulers before runner_ goes. `hbs` and `lists` are kept by reference and pointer and
// must outlive this object.
Plugins::Plugins(HeartbeatClient& hbs, PluginTransport& transport, PublishedMonitorLists& lists, PluginsOptions options)
    : options_(WithSources(std::move(options))),
      runner_(transport, options_.run),
      sync_(PluginSyncOptions{.clock = options_.clock,
                              .scheduler = {.clock = options_.clock,
                                            .random = options_.random,
                                            .run = [this](const MonitorItem& item,
                                                          std::stop_token stop) { runner_.PluginRun(item, stop); }},
                              .mine = [&hbs](const std::string& ip) { return hbs.MinePlugins(ip); },
                              .lists = &lists,
                              .out = options_.out,
                              .config = options_.config}) {}

void Plugins::SyncMinePlugins(TimerPool& timers, const PluginGaugeFamilies& gauges) {
  // After an unreadable directory the schedulers keep running until the agent stops.
  sync_.syncMinePlugins(timers);
  pluginsToPrometheus(runner_.stats(), gauges, PluginExportInterval(options_.config->Current()->heartbeat.interval),
                      timers);
}

}  // namespace vigil
