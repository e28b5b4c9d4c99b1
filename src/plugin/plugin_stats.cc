/*
 * Keeps the latest latency, the highest latency and the failure count of each plugin in three
 * maps, each under its own lock. Runs write through updateLatency and updateFailedNum, while
 * readers take whole copies and so never hold a lock while working on them.
 */
#include "plugin/plugin_stats.h"

#include <mutex>

#include "log/log_text.h"
#include "log/logger.h"

namespace vigil {

void PluginStats::updateLatency(std::chrono::steady_clock::time_point start, const MonitorItem& item) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  // Integer division drops the fraction: 1999999 ns is recorded as 1 ms.
  RecordLatency(item.scriptname(), ns.count() / 1'000'000);
}

void PluginStats::RecordLatency(const std::string& scriptName, int64_t latency_ms) {
  std::unique_lock latency_lk(PluginLatencyMapLocker);
  std::unique_lock max_lk(PluginMaxLatencyLocker);
  PluginLatencyMap[scriptName] = latency_ms;
  auto it = PluginMaxLatencyMap.find(scriptName);
  // The lookup tells a missing entry from a stored 0, so a first run of 0 ms still gets a maximum.
  // With a maximum of 120, a run of 80 changes only the current latency; one of 200 changes both.
  if (it == PluginMaxLatencyMap.end() || it->second < latency_ms) PluginMaxLatencyMap[scriptName] = latency_ms;
  INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%d\n", LoggedBody(scriptName), latency_ms);
}

void PluginStats::updateFailedNum(const MonitorItem& item) {
  std::unique_lock lk(PluginFailedLatencyLocker);
  // A missing entry starts at 0, so the first failure stores 1 and a plugin that never failed has
  // no entry.
  ++PluginFailedLatencyMap[item.scriptname()];
}

PluginCountMap PluginStats::GetCurrentLatencyMap() const {
  // The returned copy is complete before the lock is released.
  std::shared_lock lk(PluginLatencyMapLocker);
  return PluginLatencyMap;
}

PluginCountMap PluginStats::GetMaxLantencyMap() const {
  std::shared_lock lk(PluginMaxLatencyLocker);
  return PluginMaxLatencyMap;
}

PluginCountMap PluginStats::GetFailedNumMap() const {
  std::shared_lock lk(PluginFailedLatencyLocker);
  return PluginFailedLatencyMap;
}

PluginStats& ProcessPluginStats() {
  static PluginStats* stats = new PluginStats;  // never destroyed: tasks may use it at exit
  return *stats;
}

}  // namespace vigil
