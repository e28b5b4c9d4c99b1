#pragma once
// The agent as one object: every subsystem is a member, constructed in start-up order;
// every periodic loop is a job of its one timer pool, and every other long-running loop
// (consumers, listeners, followers, re-senders) a task of one of its task groups.
// Start() runs the start-up sequence as named phases; Stop() ends the producers first,
// drains what they produced to the spool, then stops everything else. main() owns one
// Agent.
#include <absl/status/status.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/delivery.h"
#include "collect/agent_self_collector.h"
#include "collect/cpu_collector.h"
#include "collect/df_collector.h"
#include "collect/disk_collector.h"
#include "collect/host_counters_collector.h"
#include "collect/memory_collector.h"
#include "collect/monitor_lists.h"
#include "collect/net_collector.h"
#include "collect/process_collector.h"
#include "collect/process_cpu_sampler.h"
#include "collect/scheduler.h"
#include "config/local_ip.h"
#include "config/runtime_config.h"
#include "heartbeat/heartbeat_features.h"
#include "http/server.h"
#include "limits/cgroup_limits.h"
#include "plugin/plugins.h"
#include "util/task_group.h"
#include "util/timer_pool.h"

namespace vigil {

struct AgentOptions {
  // The configuration in force, handed to every subsystem that reads keys while it runs;
  // the others take their values from it at start.
  RuntimeConfig* config = &ProcessConfig();
  // The agent's one clock: its timer pool schedules every periodic job on it, and it is
  // handed to the subsystems (the `clock` members of the options below are overwritten).
  Clock* clock = &SystemClock();
  // Called (from a task) when the agent cannot go on: a listener that stopped serving. The
  // owner then stops the agent with Stop(), which drains to the spool, and ends with status
  // 1. Without one the failure is only logged.
  std::function<void(const absl::Status&)> request_stop;
  // Learning the host's address when the configuration gives none, at start and once more
  // `address_refresh` later (a job of the timer pool).
  LocalIpEnv local_ip;
  Duration address_refresh = std::chrono::seconds(600);
  DeliveryOptions delivery;
  // The collectors' view of the host: the real /proc, /sys and /etc unless a test says
  // otherwise.
  HostRoot root;
  // The heartbeat-server features: their clock, and the root of the followed system log.
  HeartbeatOptions heartbeat;
  // The collectors' shell commands (tests put fake commands first on PATH).
  ShellRunner::Options shell;
  // The client of the download-address probe; without one the probe is not collected.
  HttpClient* http_client = nullptr;
  // The plugins: their clock, random offsets, download and output bounds.
  PluginsOptions plugins;
  // The resource limits: their mount table, pauses and process. Their settings are read
  // from the configuration at the end of the start.
  CGroupLimitsOptions limits;
  // The address of the relay listener for attached guest machines (none when empty).
  std::string relay_host = kRelayHost;
};

class Agent {
 public:
  explicit Agent(AgentOptions options);
  // Stops whatever is still running (a test's agent; the process ends without it).
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The start-up sequence. An error ends it (the agent then exits with status 1); tasks
  // started before it are stopped by Stop() or the destructor.
  absl::Status Start();

  // The shutdown, within `limit`: the collection tasks stop, the batch in hand and the
  // samples still queued go to the spool, then every other task stops. Returns the
  // number of samples the drain wrote to the spool.
  int64_t Stop(Duration limit);

  Delivery& delivery() { return delivery_; }
  // Total memory of the host in kilobytes, read at start (0 when unreadable).
  uint64_t mem_total() const { return mem_total_; }
  // The processes and ports the heartbeat server asks this host to watch; the plugin
  // sync publishes into it.
  PublishedMonitorLists& monitor_lists() { return monitor_lists_; }
  Plugins& plugins() { return plugins_; }

  // Makes the API's listeners stop serving as if polling had failed.
  void FailListenersForTest();

 private:
  // Start-up phases, in order.
  absl::Status CheckCollectors();
  absl::Status FindServers();
  absl::Status ResolveHostAddress();
  void StartTimers();
  void StartPoolExpiry();
  void ApplyLimitSwitches();
  void RegisterMetricFamilies();
  void StartRuleFetch();
  void StartSending();
  void StartHistory();
  void StartResending();
  void StartPlugins();
  void StartHeartbeat();
  void StartHousekeeping();
  absl::Status StartHttp();
  void StartCollection();
  void ReadTotalMemory();
  void ApplyLimits();

  HttpHooks MakeHttpHooks();
  static AgentOptions WithConfigHandedDown(AgentOptions options);

  const AgentOptions options_;
  // Every periodic job of the agent (name refresh, pool expiry, packaging timer, heartbeat
  // reports, rule fetch, plugin sync and statistics, log clean-up, address refresh, the
  // collection groups and their history samplers) is a job of this one pool on the
  // agent's clock, run by the task "timers"; it is stopped with `tasks_`, before the
  // members its jobs use are destroyed. The collection jobs end at scheduler_.Stop(),
  // which Stop() then waits for, before the drain.
  TimerPool timers_;
  Delivery delivery_;
  HeartbeatFeatures heartbeat_;
  PublishedMonitorLists monitor_lists_;
  TransferPluginTransport plugin_transport_;
  Plugins plugins_;
  PluginGaugeFamilies plugin_gauges_;
  CpuCollector cpu_;
  MemoryCollector mem_;
  NetCollector net_;
  DiskCollector disk_;
  DfCollector df_;
  // The watched processes and ports, the host-wide counters and the agent's own health.
  // Every command they run goes through `shell_`, which Stop() stops first.
  ProcessReader proc_reader_;
  ShellRunner shell_;
  ProcessCpuTable process_cpu_;
  ProcessCollector processes_;
  ProcessCpuSampler process_cpu_sampler_;
  HostCountersCollector host_counters_;
  AgentSelfCollector self_;
  CollectorTable collectors_;
  std::vector<FuncsAndInterval> mappers_;
  Scheduler scheduler_;
  std::unique_ptr<HttpService> http_;
  uint64_t mem_total_ = 0;
  bool stopped_ = false;

  // The groups last, so that they are stopped and joined before anything their tasks use
  // is destroyed. `collection_` holds the producers of samples that are tasks of their own
  // (the kernel-log follower); `tasks_` the rest of the agent's own tasks.
  TaskGroup tasks_;
  TaskGroup collection_;
};

}  // namespace vigil
