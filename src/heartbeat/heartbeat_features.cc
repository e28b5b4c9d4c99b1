#include "heartbeat/heartbeat_features.h"

#include "config/global_config.h"
#include "heartbeat/alive_loop.h"
#include "heartbeat/klog_follower.h"
#include "heartbeat/rule_fetch.h"
#include "heartbeat/version_report.h"

namespace vigil {

HeartbeatFeatures::HeartbeatFeatures(GrpcCache& hbs_pool, HeartbeatOptions options)
    : options_(std::move(options)), client_(hbs_pool, *options_.counters, *options_.clock) {}

CollectorTable HeartbeatFeatures::Collectors() {
  return {{"KernelLog", [this] { return CollectResult(alarm_.KernelLog(*rules_.Load())); }}};
}

void HeartbeatFeatures::StartRuleFetch(TaskGroup& tasks) {
  tasks.Spawn("klog-rules", [this](std::stop_token stop) { UpdateKlogConf(client_, rules_, *options_.clock, stop); });
}

void HeartbeatFeatures::StartReports(TaskGroup& tasks) {
  tasks.Spawn("version-report", [this](std::stop_token stop) { ReportVersion(client_, *options_.clock, stop); });
  tasks.Spawn("hbs-alive", [this](std::stop_token stop) { UpdateHeartbeatAlive(client_, *options_.clock, stop); });
}

std::string HeartbeatFeatures::KlogPath() const {
  auto cfg = Config();
  const std::string path = cfg && !cfg->klog.path.empty() ? cfg->klog.path : std::string(kDefaultKlogPath);
  return options_.klog_root + path;
}

void HeartbeatFeatures::CollectKernelLog(const std::string& logdir, std::stop_token stop) {
  KlogFollowerOptions options;
  options.path = KlogPath();
  options.follow = options_.follow;
  vigil::CollectKernelLog(logdir, options, rules_, alarm_, *options_.clock, stop);
}

}  // namespace vigil
