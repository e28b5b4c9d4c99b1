#include "agent/agent.h"

#include <algorithm>
#include <chrono>

#include "agent/relay_calls.h"
#include "config/global_config.h"
#include "config/local_ip.h"
#include "config/log_cleanup_settings.h"
#include "gauges/registry.h"
#include "http/cache_json.h"
#include "http/metrics_page.h"
#include "http/push.h"
#include "http/stats.h"
#include "limits/cgroup_switch.h"
#include "log/log_cleanup.h"
#include "log/logger.h"
#include "log/std_logger.h"
#include "procfs/meminfo.h"

namespace vigil {

using std::chrono::steady_clock;

namespace {

// At most this many threads run the timer pool's jobs at once: the agent's periodic jobs,
// the collection groups and their history samplers, each of which may overlap the others.
constexpr int kTimerThreads = 16;
// Collection passes that run commands outlast the hand-off several times a minute; with
// two idle threads kept, one such pass after another starts no thread.
constexpr int kTimerIdleThreads = 2;

Duration Remaining(steady_clock::time_point deadline) {
  return std::max<Duration>(deadline - steady_clock::now(), Duration::zero());
}

}  // namespace

AgentOptions Agent::WithConfigHandedDown(AgentOptions o) {
  o.delivery.clock = o.clock;
  o.heartbeat.clock = o.clock;
  o.plugins.clock = o.clock;
  o.limits.clock = o.clock;
  o.delivery.config = o.config;
  o.heartbeat.config = o.config;
  o.plugins.config = o.config;
  o.local_ip.config = o.config;
  return o;
}

Agent::Agent(AgentOptions options)
    : options_(WithConfigHandedDown(std::move(options))),
      timers_("timers", *options_.clock, kTimerThreads, std::chrono::minutes(2), TimerPool::kHandOff,
              kTimerIdleThreads),
      // The plugins' reports count with the batches in the pace of the spool's re-send: both
      // are spooled when undelivered. Read only once the agent runs.
      delivery_([this] {
        DeliveryOptions o = options_.delivery;
        o.other_samples = [transport = &plugin_transport_] { return transport->Sent(); };
        return o;
      }()),
      heartbeat_(delivery_.hbs_pool(), options_.heartbeat),
      // What a plugin reports and the servers do not take goes to the spool, as the
      // collectors' batches do, rather than being lost.
      plugin_transport_(delivery_.client(),
                        [this](const Batch& batch, bool gray) {
                          const ConfigPtr cfg = options_.config->Current();
                          if (!cfg->resend.enabled) return;
                          delivery_.spool_writer().startToStore(gray ? cfg->resend.datadirgray : cfg->resend.datadir,
                                                                batch);
                        }),
      plugins_(heartbeat_.client(), plugin_transport_, monitor_lists_, options_.plugins),
      cpu_(options_.root),
      mem_(options_.root),
      net_(options_.root, *options_.clock, ProcessHostGauges(), *options_.config),
      disk_(
          options_.root, *options_.clock, ProcessHostGauges(), [] { return ReleaseVersion(); }, *options_.config),
      df_(options_.root, SystemStatFs(), ProcessHostGauges(), *options_.config),
      proc_reader_(options_.root),
      shell_(options_.shell),
      processes_(proc_reader_, shell_, monitor_lists_, process_cpu_, ProcessRegistry()),
      process_cpu_sampler_(proc_reader_, shell_, monitor_lists_, process_cpu_),
      host_counters_(options_.root, shell_, *options_.config),
      self_(proc_reader_, process_cpu_, TransferStats(), options_.http_client, 0, *options_.config),
      scheduler_(delivery_.queue(), BuiltInCounters(), timers_, ProcessRandom(), *options_.config) {}

Agent::~Agent() {
  if (!stopped_) Stop(std::chrono::seconds(10));
}

// Steps that start tasks do not wait for them.
absl::Status Agent::Start() {
  if (!options_.config->Current()->tls.enabled) {
    WARN(
        "[main] tls is off: the heartbeat channel is not authenticated, and the plugin scripts it assigns run as the "
        "agent's user");
  }
  if (absl::Status st = CheckCollectors(); !st.ok()) return st;
  if (absl::Status st = FindServers(); !st.ok()) return st;
  StartTimers();
  StartPoolExpiry();
  ApplyLimitSwitches();
  RegisterMetricFamilies();
  StartRuleFetch();
  StartSending();
  StartHistory();
  StartResending();
  StartPlugins();
  BuiltInCounters().StartTime.store(UnixSeconds(*options_.clock));
  StartHeartbeat();
  StartHousekeeping();
  if (absl::Status st = StartHttp(); !st.ok()) return st;
  StartCollection();
  ReadTotalMemory();
  ApplyLimits();
  return absl::OkStatus();
}

// Every collector of every family must belong to a collection group: a misspelt name
// fails here, before anything has started.
absl::Status Agent::CheckCollectors() {
  for (CollectorTable family :
       {cpu_.Collectors(), mem_.Collectors(), net_.Collectors(), disk_.Collectors(), df_.Collectors(),
        heartbeat_.Collectors(), processes_.Collectors(), host_counters_.Collectors(), self_.Collectors()}) {
    if (absl::Status st = AddCollectors(collectors_, family); !st.ok()) return st;
  }
  auto mappers = BuildMappers(collectors_, *options_.config->Current());
  if (!mappers.ok()) return mappers.status();
  mappers_ = std::move(*mappers);
  return absl::OkStatus();
}

// The transfer and heartbeat servers from ZooKeeper (the first fill blocks), then the
// host's own address when the configuration does not give one.
absl::Status Agent::FindServers() {
  delivery_.StartNames(timers_);
  return ResolveHostAddress();
}

absl::Status Agent::ResolveHostAddress() {
  if (LooksLikeIpv4(options_.config->Current()->ip)) return absl::OkStatus();
  STDLOG("[INFO][main][main] ip is not configured,resolve it");
  if (absl::Status st = InitLocalIp(true, options_.local_ip); !st.ok()) return st;
  timers_.Add(SaturatingAdd(options_.clock->Now(), options_.address_refresh), [this]() -> std::optional<SysTime> {
    LocalIpEnv env = options_.local_ip;
    env.stop = timers_.Token();
    // A name service briefly out of reach is no reason to stop monitoring and lose the
    // queue: the address learned at start stays.
    if (!InitLocalIp(false, env).ok() && !env.stop.stop_requested()) {
      ERROR("[main] learning the host address again failed, keeping", options_.config->Current()->ip);
    }
    return std::nullopt;
  });
  return absl::OkStatus();
}

// The resource-limit switches; the kernel release read here also serves the disk reader.
void Agent::ApplyLimitSwitches() { SetCGroupSwitch(options_.config->Current()->limit); }

// The metrics registry: the host families (registered with the collectors), then those
// of the API, then the connection gauges of the transfer and heartbeat clients.
void Agent::RegisterMetricFamilies() {
  RegisterApiFamilies(ProcessRegistry());
  delivery_.client().SetCreateGauge(&TransferConnCreateNums(ProcessRegistry()));
  heartbeat_.client().SetCreateGauge(&HbsConnCreateNums(ProcessRegistry()));
  plugin_gauges_ = PluginGauges(ProcessRegistry());
}

// The kernel-log rules: asked for at once, then every 300 seconds.
void Agent::StartRuleFetch() { heartbeat_.StartRuleFetch(timers_); }

// The thread that waits for the periodic jobs' deadlines (helpers join it only while jobs
// overlap).
void Agent::StartTimers() {
  tasks_.Spawn("timers", [this](std::stop_token stop) { timers_.Run(stop); });
}

// The expiry clean-up of the transfer and heartbeat pools.
void Agent::StartPoolExpiry() { delivery_.StartPoolExpiry(timers_); }

// The batch queue's consumer, and its packaging timer as a job of the timer pool.
void Agent::StartSending() {
  const ConfigPtr cfg = options_.config->Current();
  delivery_.StartSending(cfg->package.queuelen, cfg->package.frequency, timers_);
}

// The spool re-senders: the main one, and the gray one when gray servers are configured.
void Agent::StartResending() {
  const ConfigPtr cfg = options_.config->Current();
  delivery_.StartResending(cfg->resend.datadir, cfg->transfer.gray.empty() ? std::string() : cfg->resend.datadirgray);
}

// The samplers that collectors compute differences from.
void Agent::StartHistory() {
  HistorySamplers hooks;
  hooks.UpdateCpuStat = [this] { cpu_.UpdateCpuStat(); };
  hooks.UpdateDiskStats = [this] { disk_.UpdateDiskStats(); };
  hooks.UpdateIfStats = [this] { net_.UpdateIfStats(); };
  hooks.UpdateProcessStat = [this] { process_cpu_sampler_.UpdateProcessStat(); };
  hooks.UpdateCommonProcessStat = [this] { process_cpu_sampler_.UpdateCommonProcessStat(); };
  hooks.CollectKernelLog = [this](const std::string& logdir, std::stop_token stop) {
    heartbeat_.CollectKernelLog(logdir, stop);
  };
  scheduler_.InitDataHistory(std::move(hooks), collection_);
}

// SyncMinePlugins: the plugin list sync (with the schedulers it starts) and the export of
// the plugin statistics.
void Agent::StartPlugins() { plugins_.SyncMinePlugins(timers_, plugin_gauges_); }

// The version report and the alive heartbeat.
void Agent::StartHeartbeat() { heartbeat_.StartReports(timers_); }

void Agent::StartHousekeeping() {
  // At once, then every 600 seconds.
  Clock* clock = options_.clock;
  timers_.Add(clock->Now(), [clock, config = options_.config] {
    cleanLog(LogCleanupSettingsFrom(*config), *clock);
    return SaturatingAdd(clock->Now(), kLogCleanupPeriod);
  });
}

HttpHooks Agent::MakeHttpHooks() {
  HttpHooks http;
  http.config = options_.config;
  http.zk_auth = options_.delivery.zk.auth.enabled();
  http.klog_source = [this] { return heartbeat_.KlogSourceInForce(); };
  http.metrics_text = [] { return MetricsPage(ProcessRegistry()); };
  http.stats = [this] {
    StatsSources s;
    s.builtin = &BuiltInCounters();
    s.transfer = &TransferStats();
    s.push = &PushStats();
    s.transfer_pool = &delivery_.transfer_pool();
    s.hbs_pool = &delivery_.hbs_pool();
    s.hbs_created = [counters = options_.heartbeat.counters] { return counters->HbsCreateGrpcConnections.load(); };
    s.unmarshal_failed = [] { return SpoolStats().UnmarshalFailedNum.load(); };
    PluginStats* plugin_stats = &plugins_.stats();
    s.plugin_samples = [plugin_stats] { return plugin_stats->ProcessedSamples(); };
    s.plugin_current_latency = [plugin_stats] { return plugin_stats->GetCurrentLatencyMap(); };
    s.plugin_max_latency = [plugin_stats] { return plugin_stats->GetMaxLantencyMap(); };
    s.plugin_failed = [plugin_stats] { return plugin_stats->GetFailedNumMap(); };
    return setStatsuntime(s);
  };
  http.disk_cache = [this] { return DiskCacheJson(disk_.GetDiskStats()); };
  http.proc_cache = [this] { return ProcCacheJson(cpu_.GetProcStats()); };
  http.update = UpdateHandler(delivery_.client());
  http.upload = UploadHandler(delivery_.client());
  http.relay = RelayCallsFor(delivery_.client(), heartbeat_.client());
  return http;
}

absl::Status Agent::StartHttp() {
  const ConfigPtr cfg = options_.config->Current();
  if (!cfg->http.enabled) return absl::OkStatus();
  http_ = std::make_unique<HttpService>(MakeHttpHooks(), LimitsFrom(cfg->http), options_.relay_host);
  // A listener that stops serving on its own ends the agent, as one that cannot bind; but
  // through the orderly stop, so that what is queued reaches the spool.
  return http_->Start(cfg->ip, cfg->http.listen_port, tasks_, [this](const absl::Status& st) {
    ERROR("[main] " + std::string(st.message()) + ", stopping the agent");
    if (options_.request_stop) options_.request_stop(st);
  });
}

void Agent::FailListenersForTest() {
  if (http_) http_->FailListenersForTest();
}

// Waits a second, then starts a task for every collection group that has collectors.
void Agent::StartCollection() { scheduler_.Collect(mappers_, collection_); }

// The host's total memory, for the agent's own memory limit.
void Agent::ReadTotalMemory() {
  Mem host_mem;
  std::string err;
  if (MemInfo(options_.root, host_mem, err)) {
    mem_total_ = host_mem.MemTotal;
  } else {
    ERROR("[main] get memory info failed:", err);
  }
}

// The groups a previous run left are removed, then the agent takes its priority and, with
// the switches on, its limits; each step after a pause (2 seconds). A stop request cuts
// the pauses short.
void Agent::ApplyLimits() {
  CGroupLimitsOptions o = options_.limits;
  o.settings = CurrentLimitSettings(options_.config->Current()->limit);
  o.stop = tasks_.Token();
  CGroupLimits limits(std::move(o));
  limits.DeleteCGroupsMountPoint();
  limits.StartCGroup(mem_total_);
}

int64_t Agent::Stop(Duration limit) {
  stopped_ = true;
  const auto deadline = steady_clock::now() + limit;
  // Producers first: the collection loops end at their next check; a pass still pushing
  // finds room, because the consumer keeps taking samples into the batch without sending.
  scheduler_.Stop();
  // Commands still running are killed with their process groups and reaped.
  shell_.Stop();
  collection_.RequestStop();
  delivery_.batches().BeginDrain();
  const auto collection_deadline = steady_clock::now() + Remaining(deadline) / 2;
  if (!collection_.StopAndJoinFor(Remaining(collection_deadline)) ||
      !scheduler_.WaitForRunsFor(Remaining(collection_deadline))) {
    ERROR("[main] collection tasks still running at shutdown");
  }
  // Then the batch in hand and the samples still queued go to the spool.
  const int64_t spooled = delivery_.Drain(Remaining(deadline));
  // Then everything else.
  if (http_) http_->Stop();
  bool all = tasks_.StopAndJoinFor(Remaining(deadline));
  // The timer pool has stopped, and with it the plugin schedulers: they are waited for.
  plugins_.Stop();
  all = delivery_.Stop(Remaining(deadline)) && all;
  if (!all) ERROR("[main] some tasks were still running at the end of the shutdown limit");
  return spooled;
}

}  // namespace vigil
