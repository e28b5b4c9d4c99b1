#pragma once
// The heartbeat-server features as the agent runs them: the calls (HeartbeatClient), the
// kernel-log rules and match counts, and the tasks: the rule fetch, the version report,
// the alive loop and the kernel-log follower, with the KernelLog collector.
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "collect/scheduler.h"
#include "config/runtime_config.h"
#include "heartbeat/alive_loop.h"
#include "heartbeat/file_follower.h"
#include "heartbeat/heartbeat_calls.h"
#include "heartbeat/klog_collector.h"
#include "heartbeat/klog_conf_cache.h"
#include "heartbeat/rule_fetch.h"
#include "heartbeat/version_report.h"
#include "rpc/grpc_cache.h"
#include "util/clock.h"
#include "util/timer_pool.h"

namespace vigil {

struct HeartbeatOptions {
  Clock* clock = &SystemClock();
  // The configuration in force: the address and call deadline at every call; the alive
  // period and the followed file at start.
  const RuntimeConfig* config = &ProcessConfig();
  HbsCounters* counters = &HbsStats();
  // Prefix of the followed file's path: the host's own files unless a test says otherwise.
  std::string klog_root;
  // False: the kernel-log monitor never reads the system journal (tests set it; a
  // configured klog.journal_dir is still read).
  bool system_journal = true;
  FollowerOptions follow;
};

class HeartbeatFeatures {
 public:
  // `hbs_pool` is the heartbeat pool (HbsGrpcCache).
  HeartbeatFeatures(GrpcCache& hbs_pool, HeartbeatOptions options = {});

  HeartbeatClient& client() { return client_; }
  KlogConfCache& klog_rules() { return rules_; }
  KernelLogAlarm& alarm() { return alarm_; }

  // The collector "KernelLog".
  CollectorTable Collectors();

  // The kernel-log rule fetch (UpdateKlogConf), a job of `timers`. Each Start is called
  // once; `timers` runs on the features' clock and is stopped before they are destroyed.
  void StartRuleFetch(TimerPool& timers);
  // The version report and the alive loop, each a job of `timers`.
  void StartReports(TimerPool& timers);
  // The follower (the scheduler's history warm-up starts it with log.logdir): follows
  // klog.path (the default when empty) below the root.
  void CollectKernelLog(const std::string& logdir, std::stop_token stop);

  // The followed file for the current configuration.
  std::string KlogPath() const;
  // Where the kernel-log monitor reads: "file" or "journal"; empty until it has chosen
  // (it does once the first rules have come).
  std::string KlogSourceInForce() const;

 private:
  const HeartbeatOptions options_;
  HeartbeatClient client_;
  KlogConfCache rules_;
  KernelLogAlarm alarm_;
  std::unique_ptr<KlogRuleFetch> rule_fetch_;
  std::unique_ptr<VersionReport> version_report_;
  std::unique_ptr<AliveBeats> alive_;
  mutable std::mutex source_mu_;
  std::string source_in_force_;  // GUARDED_BY(source_mu_)
};

}  // namespace vigil
