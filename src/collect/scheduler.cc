#include "collect/scheduler.h"

#include <chrono>

#include "config/global_config.h"
#include "log/logger.h"
#include "util/task.h"

namespace vigil {

using std::chrono::milliseconds;
using std::chrono::seconds;

CollectCounters& BuiltInCounters() {
  static CollectCounters counters;
  return counters;
}

std::vector<FuncsAndInterval> BuildMappers(const CollectorTable& collectors) {
  auto cfg = Config();
  int64_t transfer = OrDefault(cfg->transfer.interval.Get(), 60);
  const auto& iv = cfg->interval;
  struct Row {
    std::vector<const char*> names;
    int64_t period;
  };
  const std::vector<Row> rows = {
      {{"PortMetrics", "ProcessMetricsSafe", "ProcessStatus"}, transfer},
      {{"IOStatsMetrics"}, OrDefault(iv.diskio, 60)},
      {{"Top", "SocketStatSummaryMetrics"}, transfer},
      {{"LoadAvgMetrics"}, OrDefault(iv.load, 60)},
      {{"MemMetrics"}, OrDefault(iv.mem, 60)},
      {{"CpuMetrics"}, OrDefault(iv.cpu, 60)},
      {{"NetMetrics"}, OrDefault(iv.net.Get(), 60)},
      {{"DfMetrics"}, transfer},
      {{"AgentMetrics"}, OrDefault(iv.agent.Get(), 60)},
      {{"ProcessPercent"}, transfer},
      {{"AgentAddrResolution"}, transfer},
      {{"AgentRetry"}, transfer},
      {{"FilledDataMetrics"}, transfer},
      {{"KernelLog"}, transfer},
      {{"OpenFileNum"}, transfer},
  };
  std::vector<FuncsAndInterval> mappers;
  for (const auto& row : rows) {
    FuncsAndInterval g;
    g.Interval = row.period;
    for (const char* name : row.names) {
      if (auto it = collectors.find(name); it != collectors.end()) g.Fs.push_back({std::string("collect.") + name, it->second});
    }
    mappers.push_back(std::move(g));
  }
  return mappers;
}

Scheduler::Scheduler(SampleQueue& queue, CollectCounters& counters, Clock& clock, Random& random)
    : queue_(queue), counters_(counters), clock_(clock), random_(random) {}

void Scheduler::Collect(const std::vector<FuncsAndInterval>& mappers) {
  clock_.SleepFor(seconds(1));
  auto cfg = Config();
  if (!cfg->transfer.enabled) {
    WARN("[cron][Collect] transfer is disable");
    return;
  }
  for (size_t i = 0; i < mappers.size(); ++i) {
    Go("collect-" + std::to_string(i + 1), [this, group = mappers[i]] { GroupLoop(group); });
  }
}

void Scheduler::GroupLoop(const FuncsAndInterval& group) {
  const auto period = seconds(group.Interval > 0 ? group.Interval : 60);
  random_.Reseed();
  clock_.SleepFor(seconds(random_.Int(group.Interval)));
  // A ticker: ticks fall on start + k*period; a tick that falls due during a pass is held
  // back and served at once, further ones are dropped.
  SysTime next = clock_.Now() + period;
  while (!stop_.load()) {
    clock_.SleepUntil(next);
    if (stop_.load()) return;
    RunPass(group, clock_.Now());
    SysTime now = clock_.Now();
    next += period;
    if (next <= now) {
      // The held-back tick fires now; later ones resume on the original grid.
      auto behind = (now - next) / period + 1;
      SysTime held = now;
      next += period * behind;
      if (stop_.load()) return;
      RunPass(group, held);
    }
  }
}

void Scheduler::RunPass(const FuncsAndInterval& group, SysTime t) {
  MetricList pass;
  for (const auto& c : group.Fs) {
    CollectResult items = c.fn();
    if (!items) {
      ERRORF("[cron][collect] items is nil, func name: %s\n", c.name);
      continue;
    }
    if (items->empty()) {
      INFOF("[cron][collect] items length is 0, func name: %s\n", c.name);
      continue;
    }
    if (Std().Level() <= kInfo) {
      std::string text = "采集指标打印 [";
      for (size_t i = 0; i < items->size(); ++i) {
        if (i) text.push_back(' ');
        text += ShortText(*(*items)[i]);
      }
      text.push_back(']');
      Std().Output(kInfo, text);
    }
    for (auto& m : *items) pass.push_back(std::move(m));
  }
  counters_.BuiltInProcesNum.fetch_add(static_cast<int64_t>(pass.size()));
  int64_t latency = std::chrono::duration_cast<milliseconds>(clock_.Now() - t).count();
  counters_.BuiltInCurrentLatency.store(latency);
  if (latency > counters_.BuiltInMaxLatency.load()) counters_.BuiltInMaxLatency.store(latency);

  const int64_t ts = UnixSeconds(t);
  for (auto& m : pass) {
    auto cfg = Config();
    m->set_endpoint(cfg ? cfg->ip.Get() : std::string());
    m->set_timestamp(ts);
    m->set_frequency(group.Interval);
    queue_.Push(m);
  }
  if (!pass.empty()) counters_.LastUploadTime.store(UnixSeconds(clock_));
}

void Scheduler::InitDataHistory(HistorySamplers hooks) {
  auto sampler = [this](const char* name, std::function<void()> update, auto period_of) {
    Go(name, [this, update = std::move(update), period_of] {
      while (!stop_.load()) {
        if (update) update();
        clock_.SleepFor(seconds(period_of()));
      }
    });
  };
  sampler("hist-net", hooks.UpdateIfStats, [] {
    auto cfg = Config();
    if (cfg->interval.net.Get() <= 0) cfg->interval.net.Set(60);
    return cfg->interval.net.Get();
  });
  sampler("hist-agent", hooks.UpdateProcessStat, [] {
    auto cfg = Config();
    if (cfg->interval.agent.Get() <= 0) cfg->interval.agent.Set(10);
    return cfg->interval.agent.Get();
  });
  sampler("hist-proc", hooks.UpdateCommonProcessStat, [] {
    auto cfg = Config();
    if (cfg->transfer.interval.Get() <= 0) cfg->transfer.interval.Set(60);
    return cfg->transfer.interval.Get() / 2;
  });
  if (hooks.CollectKernelLog) {
    std::string logdir = Config()->log.logdir;
    Go("klog-follow", [fn = hooks.CollectKernelLog, logdir] { fn(logdir); });
  }
  while (!stop_.load()) {
    if (hooks.UpdateCpuStat) hooks.UpdateCpuStat();
    if (hooks.UpdateDiskStats) hooks.UpdateDiskStats();
    clock_.SleepFor(seconds(1));
  }
}

}  // namespace vigil
