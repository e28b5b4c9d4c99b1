#pragma once
// The plugin statistics as gauges (pluginsToPrometheus): namespace "sys", subsystem
// "host", one label "plugin" holding "plugin=" followed by the plugin's ScriptName.
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "config/runtime_config.h"
#include "plugin/plugin_stats.h"
#include "util/clock.h"
#include "util/timer_pool.h"

namespace vigil {

struct PluginGaugeFamilies {
  prometheus::Family<prometheus::Gauge>* current = nullptr;  // "sys_host_plugin_current_latency"
  prometheus::Family<prometheus::Gauge>* max = nullptr;      // "sys_host_plugin_max_latency"
  prometheus::Family<prometheus::Gauge>* fail = nullptr;     // "sys_host_plugin_fail_num"
};

// The three families in `registry` (the same ones when already registered).
PluginGaugeFamilies PluginGauges(prometheus::Registry& registry);

// One export: every entry of the three maps sets its gauge.
void ExportPluginStats(const PluginStats& stats, const PluginGaugeFamilies& gauges);

// The export period: heartbeat.interval at start (60 seconds when 0 or less).
Duration PluginExportInterval(int64_t heartbeat_interval);

// pluginsToPrometheus as a job of `timers`: exports at once, then after every `interval`
// (on the pool's clock). `stats` must outlive the pool's run.
void pluginsToPrometheus(const PluginStats& stats, const PluginGaugeFamilies& gauges, Duration interval,
                         TimerPool& timers);

}  // namespace vigil
