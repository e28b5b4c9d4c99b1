/*
 * Turns the plugin statistics into Prometheus gauges by copying map values on a timer.
 * PluginGauges registers the families once, and the job that pluginsToPrometheus adds to the timer
 * pool then writes the current statistics into them each time it runs. The families are held as
 * plain pointers into the registry, so the registry must outlive the job.
 */
#include "plugin/plugin_exporter.h"

#include "config/global_config.h"

namespace vigil {
namespace {

prometheus::Family<prometheus::Gauge>* Family(prometheus::Registry& registry, const std::string& name,
                                              const std::string& help) {
  return &prometheus::BuildGauge().Name("sys_host_" + name).Help(help).Register(registry);
}

void Export(prometheus::Family<prometheus::Gauge>* family, const PluginCountMap& map) {
  if (family == nullptr) return;
  // Add returns the existing gauge when the label is already known, so a repeated export
  // overwrites the value instead of adding a second series.
  for (const auto& [name, value] : map) family->Add({{"plugin", "plugin=" + name}}).Set(static_cast<double>(value));
}

}  // namespace

PluginGaugeFamilies PluginGauges(prometheus::Registry& registry) {
  PluginGaugeFamilies g;
  g.current = Family(registry, "plugin_current_latency", "node plugin current latency");
  g.max = Family(registry, "plugin_max_latency", "node plugin max latency");
  g.fail = Family(registry, "plugin_fail_num", "node plugin fail number");
  return g;
}

void ExportPluginStats(const PluginStats& stats, const PluginGaugeFamilies& gauges) {
  Export(gauges.current, stats.GetCurrentLatencyMap());
  Export(gauges.max, stats.GetMaxLantencyMap());
  Export(gauges.fail, stats.GetFailedNumMap());
}

Duration PluginExportInterval(int64_t heartbeat_interval) {
  return SaturatingSeconds(OrDefault(heartbeat_interval, 60));
}

void pluginsToPrometheus(const PluginStats& stats, const PluginGaugeFamilies& gauges, Duration interval,
                         TimerPool& timers) {
  Clock& clock = timers.clock();
  timers.Add(clock.Now(), [&stats, gauges, interval, &clock] {
    ExportPluginStats(stats, gauges);
    // The interval counts from the end of the export, so exports never overlap and a slow one
    // delays the next.
    return SaturatingAdd(clock.Now(), interval);
  });
}

}  // namespace vigil
