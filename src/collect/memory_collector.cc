/*
 * Turns one reading of memory figures and one of load averages into gauges and samples. Each
 * method parses its file into a local struct while holding its own mutex, because the text buffer
 * is a member reused between calls. The arithmetic afterwards works on the local copy without that
 * lock, so the two methods never block each other here. A failed read returns before any gauge is
 * set, which leaves the earlier values in place.
 */
#include "collect/memory_collector.h"

#include "log/logger.h"

namespace vigil {

MemoryCollector::MemoryCollector(const HostRoot& root, HostGauges& gauges)
    : meminfo_path_(root.proc + "/meminfo"), loadavg_path_(root.proc + "/loadavg"), gauges_(gauges) {}

CollectResult MemoryCollector::MemMetrics() {
  Mem m;
  {
    std::lock_guard lk(mem_mu_);
    std::string err;
    if (!MemInfo(meminfo_path_, mem_buf_, m, err)) {
      ERROR("[funcs][MemMetrics] get memory info failed:", err);
      return std::nullopt;
    }
  }
  // A MemAvailable of 0 is replaced by the sum of free, buffer and cache memory: 1000, 200 and 800
  // give 2000.
  const uint64_t free_kb = m.MemAvailable != 0 ? m.MemAvailable : m.MemFree + m.Buffers + m.Cached;
  const double free = static_cast<double>(free_kb);
  // Without a MemTotal line the difference would wrap to an absurd amount.
  const double used = static_cast<double>(m.MemTotal > free_kb ? m.MemTotal - free_kb : 0);
  // These stay 0 when the matching total is 0, so a host without swap reports 0 for both free and
  // used swap.
  double freePercent = 0, usedPercent = 0, swapFreePercent = 0, swapUsedPercent = 0;
  if (m.MemTotal != 0) {
    const double total = static_cast<double>(m.MemTotal);
    // With a total of 3000 and 1000 free, used is 2000 and the percentages are 33.3 and 66.7.
    freePercent = RoundOneDecimal(100 * free / total);
    usedPercent = RoundOneDecimal(100 * used / total);
  }
  if (m.SwapTotal != 0) {
    const double total = static_cast<double>(m.SwapTotal);
    swapFreePercent = RoundOneDecimal(100 * static_cast<double>(m.SwapFree) / total);
    swapUsedPercent = RoundOneDecimal(100 * static_cast<double>(m.SwapUsed) / total);
  }

  // Called only after a good reading, which keeps the memory gauges unregistered until there is a
  // value to show. Swap figures go into the samples alone.
  MemoryGauges& g = gauges_.Memory();
  g.used.Set(used);
  g.free.Set(free);
  g.used_percent.Set(usedPercent);
  g.free_percent.Set(freePercent);

  const std::vector<std::string> none;
  MetricList out;
  out.reserve(8);
  out.push_back(NewMetricValue("sys.host.memory.used", "gauge", none, used));
  out.push_back(NewMetricValue("sys.host.memory.free", "gauge", none, free));
  out.push_back(NewMetricValue("sys.host.memory.swap.used", "gauge", none, static_cast<double>(m.SwapUsed)));
  out.push_back(NewMetricValue("sys.host.memory.swap.free", "gauge", none, static_cast<double>(m.SwapFree)));
  out.push_back(NewMetricValue("sys.host.memory.free.percent", "gauge", none, freePercent));
  out.push_back(NewMetricValue("sys.host.memory.used.percent", "gauge", none, usedPercent));
  out.push_back(NewMetricValue("sys.host.memory.swap.free.percent", "gauge", none, swapFreePercent));
  out.push_back(NewMetricValue("sys.host.memory.swap.used.percent", "gauge", none, swapUsedPercent));
  return out;
}

// The three averages are passed on as parsed, neither rounded nor divided by the number of
// processors.
CollectResult MemoryCollector::LoadAvgMetrics() {
  Loadavg l;
  {
    std::lock_guard lk(load_mu_);
    std::string err;
    if (!LoadAvg(loadavg_path_, load_buf_, l, err)) {
      ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", err);
      return std::nullopt;
    }
  }
  gauges_.loadavg1min.Set(l.Avg1min);
  gauges_.loadavg5min.Set(l.Avg5min);
  gauges_.loadavg15min.Set(l.Avg15min);
  const std::vector<std::string> none;
  MetricList out;
  out.reserve(3);
  out.push_back(NewMetricValue("sys.host.loadavg1min", "gauge", none, l.Avg1min));
  out.push_back(NewMetricValue("sys.host.loadavg5min", "gauge", none, l.Avg5min));
  out.push_back(NewMetricValue("sys.host.loadavg15min", "gauge", none, l.Avg15min));
  return out;
}

CollectorTable MemoryCollector::Collectors() {
  return {
      {"MemMetrics", [this] { return MemMetrics(); }},
      {"LoadAvgMetrics", [this] { return LoadAvgMetrics(); }},
  };
}

}  // namespace vigil
