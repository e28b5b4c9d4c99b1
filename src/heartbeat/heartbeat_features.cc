/*
 * Ties the heartbeat tasks to one client, one rule cache and one alarm. The fetched rules go into
 * the cache, the follower matches log lines against them and counts in the alarm, and the
 * KernelLog collector reads both. The timer jobs hold raw pointers to task objects owned here.
 */
#include "heartbeat/heartbeat_features.h"

#include "config/global_config.h"
#include "heartbeat/klog_follower.h"

namespace vigil {

// The client takes references out of `options_`, not the moved-from parameter, so `options_` must
// stay declared before `client_`.
HeartbeatFeatures::HeartbeatFeatures(GrpcCache& hbs_pool, HeartbeatOptions options)
    : options_(std::move(options)), client_(hbs_pool, *options_.counters, *options_.clock, *options_.config) {}

CollectorTable HeartbeatFeatures::Collectors() {
  return {{"KernelLog", [this] { return CollectResult(alarm_.KernelLog(*rules_.Load())); }}};
}

void HeartbeatFeatures::StartRuleFetch(TimerPool& timers) {
  rule_fetch_ = std::make_unique<KlogRuleFetch>(client_, rules_, *options_.clock);
  // The job keeps a raw pointer, so a second call would destroy the object the first job still
  // uses.
  timers.Add(rule_fetch_->First(), [fetch = rule_fetch_.get()] { return fetch->Step(); });
}

void HeartbeatFeatures::StartReports(TimerPool& timers) {
  version_report_ = std::make_unique<VersionReport>(client_, *options_.clock);
  timers.Add(version_report_->First(), [report = version_report_.get()] { return report->Step(); });
  // A configuration must be in force by now, as the period is read from it.
  alive_ = std::make_unique<AliveBeats>(client_, *options_.clock,
                                        AliveBeats::AlivePeriod(options_.config->Current()->heartbeat.alive_interval));
  timers.Add(alive_->First(), [beats = alive_.get()] { return beats->Step(); });
}

std::string HeartbeatFeatures::KlogPath() const {
  ConfigPtr cfg = options_.config->Current();
  const std::string path = cfg && !cfg->klog.path.empty() ? cfg->klog.path : std::string(kDefaultKlogPath);
  // Plain joining, with no separator added: root "/t" and path "/a/log" give "/t/a/log".
  return options_.klog_root + path;
}

std::string HeartbeatFeatures::KlogSourceInForce() const {
  std::lock_guard lk(source_mu_);
  return source_in_force_;
}

void HeartbeatFeatures::CollectKernelLog(const std::string& logdir, std::stop_token stop) {
  ConfigPtr cfg = options_.config->Current();
  KlogFollowerOptions options;
  options.path = KlogPath();
  if (cfg) {
    options.source = cfg->klog.source;
    options.journal_dir = cfg->klog.journal_dir;
  }
  options.system_journal = options_.system_journal;
  options.follow = options_.follow;
  options.on_source = [this](const std::string& source) {
    std::lock_guard lk(source_mu_);
    source_in_force_ = source;
  };
  // The qualifier is needed: inside the class the plain name means this method.
  vigil::CollectKernelLog(logdir, options, rules_, alarm_, *options_.clock, stop);
}

}  // namespace vigil
