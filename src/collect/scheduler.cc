#include "collect/scheduler.h"

#include <chrono>

#include "config/global_config.h"
#include "log/logger.h"

namespace vigil {

using std::chrono::milliseconds;
using std::chrono::seconds;

CollectCounters& BuiltInCounters() {
  static CollectCounters counters;
  return counters;
}

absl::Status AddCollectors(CollectorTable& into, const CollectorTable& family) {
  for (const auto& [name, fn] : family) {
    if (!into.emplace(name, fn).second) return absl::AlreadyExistsError("collector " + name + " is registered twice");
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<FuncsAndInterval>> BuildMappers(const CollectorTable& collectors, const GlobalConfig& cfg) {
  int64_t transfer = OrDefault(cfg.transfer.interval, 60);
  const auto& iv = cfg.interval;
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
      {{"NetMetrics"}, OrDefault(iv.net, 60)},
      {{"DfMetrics"}, transfer},
      {{"AgentMetrics"}, OrDefault(iv.agent, 60)},
      {{"ProcessPercent"}, transfer},
      {{"AgentAddrResolution"}, transfer},
      {{"AgentRetry"}, transfer},
      {{"FilledDataMetrics"}, transfer},
      {{"KernelLog"}, transfer},
      {{"OpenFileNum"}, transfer},
  };
  for (const auto& [name, fn] : collectors) {
    bool known = false;
    for (const auto& row : rows)
      for (const char* n : row.names) known = known || name == n;
    if (!known) return absl::InvalidArgumentError("unknown collector " + name + ": no collection group runs it");
  }
  std::vector<FuncsAndInterval> mappers;
  for (const auto& row : rows) {
    FuncsAndInterval g;
    g.Interval = row.period;
    for (const char* name : row.names) {
      if (auto it = collectors.find(name); it != collectors.end())
        g.Fs.push_back({std::string("collect.") + name, it->second});
    }
    mappers.push_back(std::move(g));
  }
  return mappers;
}

Scheduler::Scheduler(SampleQueue& queue, CollectCounters& counters, TimerPool& pool, Random& random,
                     RuntimeConfig& config)
    : queue_(queue), counters_(counters), pool_(pool), clock_(pool.clock()), random_(random), config_(config) {}

void Scheduler::Collect(const std::vector<FuncsAndInterval>& mappers, TaskGroup& tasks) {
  if (!clock_.SleepFor(seconds(1), tasks.Token())) return;
  const ConfigPtr cfg = config_.Current();
  if (!cfg->transfer.enabled) {
    WARN("[cron][Collect] transfer is disable");
    return;
  }
  for (const FuncsAndInterval& group : mappers) {
    if (!group.Fs.empty()) AddGroup(group);  // nothing to collect: nothing scheduled
  }
}

TimerPool::Job Scheduler::Counted(TimerPool::Job job) {
  return [this, job = std::move(job)]() -> std::optional<SysTime> {
    {
      std::lock_guard lk(runs_mu_);
      if (stop_.stop_requested()) return std::nullopt;
      ++runs_;
    }
    std::optional<SysTime> next = job();
    std::lock_guard lk(runs_mu_);
    if (--runs_ == 0) runs_cv_.notify_all();
    return next;
  };
}

bool Scheduler::WaitForRunsFor(Duration limit) {
  std::unique_lock lk(runs_mu_);
  return runs_cv_.wait_for(lk, limit, [&] { return runs_ == 0; });
}

void Scheduler::AddGroup(const FuncsAndInterval& group) {
  const Duration period = SaturatingSeconds(group.Interval > 0 ? group.Interval : 60);
  random_.Reseed();
  const SysTime start = SaturatingAdd(clock_.Now(), seconds(random_.Int(group.Interval)));
  // A ticker: ticks fall on start + k*period; a tick that falls due during a pass is held
  // back and served at once, further ones are dropped. The pool runs a group's passes
  // one at a time.
  pool_.Add(SaturatingAdd(start, period),
            Counted([this, group, period, next = SaturatingAdd(start, period)]() mutable -> std::optional<SysTime> {
              RunPass(group, clock_.Now());
              const SysTime now = clock_.Now();
              next = SaturatingAdd(next, period);
              if (next <= now) {
                // The held-back tick fires now; later ones resume on the original grid.
                auto behind = (now - next) / period + 1;
                next += period * behind;
                if (stop_.stop_requested()) return std::nullopt;
                RunPass(group, now);
              }
              return next;
            }));
}

void Scheduler::RunPass(const FuncsAndInterval& group, SysTime t) {
  const ConfigPtr cfg = config_.Current();
  const bool print = (!cfg || cfg->log.print_samples) && Std().Level() <= kInfo;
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
    if (print) {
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
  // The address in force when the pass is pushed, also when a collector ran before a
  // reload or before the address was learned.
  const ConfigPtr now = config_.Current();
  const std::string endpoint = now ? now->ip : std::string();
  for (auto& m : pass) {
    m->set_endpoint(endpoint);
    m->set_timestamp(ts);
    m->set_frequency(group.Interval);
  }
  // In order, waiting while the queue is full; the consumer wakes once for the pass.
  queue_.PushAll(pass);
  if (!pass.empty()) counters_.LastUploadTime.store(UnixSeconds(clock_));
}

void Scheduler::InitDataHistory(HistorySamplers hooks, TaskGroup& tasks) {
  // The periods are read (and a fallback settled in the running configuration) at every
  // turn, so a reload takes effect at the next one; the first read happens here, also for
  // samplers without a hook, because the settled periods are part of the running
  // configuration.
  auto net_period = [this] { return SettledPeriod(&IntervalConfig::net, 60); };
  auto agent_period = [this] { return SettledPeriod(&IntervalConfig::agent, 10); };
  auto proc_period = [this] {
    const ConfigPtr cfg = config_.Settle([](const GlobalConfig& c) { return c.transfer.interval <= 0; },
                                         [](GlobalConfig& c) { c.transfer.interval = 60; });
    return CommonProcessPeriod(cfg->transfer.interval);
  };
  net_period();
  agent_period();
  proc_period();

  // Each sampler pauses its period after a run ends; a reload is seen at the next run.
  // Samplers that only read kernel files are quick jobs of the pool; those that run
  // commands and measure over a window are not.
  auto sampler = [&](std::function<void()> update, std::function<Duration()> period_of, bool quick) {
    if (!update) return;  // nothing to sample: nothing scheduled
    TimerPool::Job job = Counted([this, update = std::move(update), period_of]() -> std::optional<SysTime> {
      update();
      return SaturatingAdd(clock_.Now(), period_of());
    });
    if (quick) {
      pool_.AddQuick(clock_.Now(), std::move(job));
    } else {
      pool_.Add(clock_.Now(), std::move(job));
    }
  };
  sampler(
      hooks.UpdateIfStats, [net_period] { return SaturatingSeconds(net_period()); }, true);
  sampler(
      hooks.UpdateProcessStat, [agent_period] { return SaturatingSeconds(agent_period()); }, false);
  sampler(hooks.UpdateCommonProcessStat, proc_period, false);
  if (hooks.UpdateCpuStat || hooks.UpdateDiskStats) {
    sampler(
        [cpu = hooks.UpdateCpuStat, disk = hooks.UpdateDiskStats] {
          if (cpu) cpu();
          if (disk) disk();
        },
        [] { return Duration(seconds(1)); }, true);
  }
  if (hooks.CollectKernelLog) {
    std::string logdir = config_.Current()->log.logdir;
    tasks.Spawn("klog-follow", [fn = hooks.CollectKernelLog, logdir](std::stop_token stop) { fn(logdir, stop); });
  }
}

int64_t Scheduler::SettledPeriod(int64_t IntervalConfig::*key, int64_t fallback) {
  return config_
             .Settle([key](const GlobalConfig& c) { return c.interval.*key <= 0; },
                     [key, fallback](GlobalConfig& c) { c.interval.*key = fallback; })
             ->interval.*
         key;
}

Duration Scheduler::CommonProcessPeriod(int64_t transfer_interval) {
  return std::max<Duration>(SaturatingSeconds(transfer_interval) / 2, TimerPool::kMinPeriod);
}

}  // namespace vigil
