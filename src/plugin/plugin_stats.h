#pragma once
// The plugin statistics, shared by every scheduler task, the exporter and the statistics
// endpoint. Keyed by the plugin's whole ScriptName text; entries are never removed.
//
// Lock order: updateLatency takes the latency-map lock and then the maximum-map lock,
// always in that order; every other operation holds one lock at a time. Readers get
// copies made under the shared lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "util/clock.h"
#include "vigil3.pb.h"

namespace vigil {

using MonitorItem = vigil3::MonitorItem;
using PluginCountMap = std::map<std::string, int64_t>;

class PluginStats {
 public:
  // updateLatency: the run that began at `start` (a steady-clock time) has ended now;
  // records its whole milliseconds as the current latency and, if larger, the maximum.
  void updateLatency(std::chrono::steady_clock::time_point start, const MonitorItem& item);
  // The same with the duration already measured.
  void RecordLatency(const std::string& scriptName, int64_t latency_ms);
  // updateFailedNum: one more failed run of the item.
  void updateFailedNum(const MonitorItem& item);
  // Numeric samples read from plugin outputs.
  void AddProcessed(int64_t n) { PluginProcesNum.fetch_add(n); }

  PluginCountMap GetCurrentLatencyMap() const;
  PluginCountMap GetMaxLantencyMap() const;
  PluginCountMap GetFailedNumMap() const;
  int64_t ProcessedSamples() const { return PluginProcesNum.load(); }

 private:
  mutable std::shared_mutex PluginLatencyMapLocker;
  PluginCountMap PluginLatencyMap;
  mutable std::shared_mutex PluginMaxLatencyLocker;
  PluginCountMap PluginMaxLatencyMap;
  mutable std::shared_mutex PluginFailedLatencyLocker;
  PluginCountMap PluginFailedLatencyMap;
  std::atomic<int64_t> PluginProcesNum{0};
};

// The process-wide statistics.
PluginStats& ProcessPluginStats();

}  // namespace vigil
