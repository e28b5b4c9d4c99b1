#include "collect/agent_self_collector.h"

#include <unistd.h>

#include <absl/status/status.h>

#include "collect/updater_pid.h"
#include "config/global_config.h"
#include "log/logger.h"
#include "procfs/text.h"

namespace vigil {

AgentSelfCollector::AgentSelfCollector(const ProcessReader& reader, const ProcessCpuTable& cpu,
                                       TransferCounters& transfer, HttpClient* http, int32_t own_pid,
                                       const RuntimeConfig& config, Clock& clock)
    : reader_(reader),
      cpu_(cpu),
      transfer_(transfer),
      http_(http),
      own_pid_(own_pid != 0 ? own_pid : static_cast<int32_t>(::getpid())),
      config_(config),
      clock_(clock) {}

// The shift by 20 drops the fraction before the conversion to double: 57,000,000 bytes give 54,
// and anything under 1 MiB gives 0.
absl::StatusOr<double> AgentSelfCollector::GetMemUsage(int32_t pid) const {
  absl::StatusOr<uint64_t> rss = reader_.ResidentBytes(pid);
  if (!rss.ok()) return rss.status();
  return static_cast<double>(*rss >> 20);
}

absl::StatusOr<pid_t> AgentSelfCollector::RecentUpdaterPid() const {
  const ConfigPtr cfg = config_.Current();
  const Duration period = SaturatingSeconds(cfg && cfg->interval.agent > 0 ? cfg->interval.agent : 10);
  if (auto found = cpu_.UpdaterLookupSince(clock_.Now() - period - kUpdaterLookupSlack)) return *found;
  return getPid(reader_, own_pid_);
}

CollectResult AgentSelfCollector::AgentMetrics() {
  double cpu = 0;
  if (auto c = cpu_.getProcessStat(own_pid_); c.ok()) {
    cpu = *c;
  } else {
    ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", std::string(c.status().message()));
  }
  const double mem = GetMemUsage(own_pid_).value_or(0);
  MetricList out;
  out.push_back(NewMetricValue("sys.host.agent.alive", "gauge", {}, 1));
  out.push_back(NewMetricValue("sys.host.agent.cpu.usage", "gauge", {}, cpu));
  out.push_back(NewMetricValue("sys.host.agent.memory.used", "gauge", {}, mem));

  absl::StatusOr<pid_t> updater = RecentUpdaterPid();
  if (!updater.ok()) {
    ERROR("[funcs][AgentMetrics] get agent update pid failed:", std::string(updater.status().message()));
    return out;
  }
  const int32_t pid = *updater;
  double updateCpu = 0;
  if (auto c = cpu_.getProcessStat(pid); c.ok()) {
    updateCpu = *c;
  } else {
    ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", std::string(c.status().message()));
  }
  const double updateMem = GetMemUsage(pid).value_or(0);
  out.push_back(NewMetricValue("sys.host.agentupdate.cpu.usage", "gauge", {}, updateCpu));
  out.push_back(NewMetricValue("sys.host.agentupdate.memory.used", "gauge", {}, updateMem));
  return out;
}

// Dereferences http_ without a check, so it may be called only when a client was given. The status
// code is not looked at: an error page counts as an answer.
bool AgentSelfCollector::CheckAddr(const std::string& wholePath) {
  HttpRequest req;
  req.url = wholePath;
  req.timeout = std::chrono::seconds(5);
  // Only whether an answer comes matters; a long body is not read past this.
  req.max_body_bytes = 64 << 10;
  absl::StatusOr<HttpResponse> r = http_->Send(req);
  // An answer whose body passed the bound has answered all the same.
  return r.ok() || absl::IsResourceExhausted(r.status());
}

CollectResult AgentSelfCollector::AgentAddrResolution() {
  const ConfigPtr cfg = config_.Current();
  const std::string addr = cfg ? cfg->Plugin.wget : std::string();
  // The sample is a failure flag, so the result is inverted: 0 means the address answered. The
  // call blocks its caller for up to the 5 seconds CheckAddr allows.
  const double failed = CheckAddr(addr) ? 0 : 1;
  MetricList out;
  out.push_back(NewMetricValue("sys.host.agent.addr.resolution", "gauge", {}, failed));
  return out;
}

// Publishes the running totals without resetting them. The two counters are loaded one after the
// other, so they are not a snapshot of a single moment.
CollectResult AgentSelfCollector::AgentRetry() {
  MetricList out;
  out.push_back(
      NewMetricValue("sys.host.agent.retry", "gauge", {}, static_cast<double>(transfer_.TransferRetryNum.load())));
  out.push_back(NewMetricValue("sys.host.agent.gray.retry", "gauge", {},
                               static_cast<double>(transfer_.TransferGrayRetryNum.load())));
  return out;
}

CollectorTable AgentSelfCollector::Collectors() {
  CollectorTable t{
      {"AgentMetrics", [this] { return AgentMetrics(); }},
      {"AgentRetry", [this] { return AgentRetry(); }},
  };
  // Leaving the entry out when there is no client is what keeps CheckAddr from using a null
  // pointer. The callbacks capture this object, which must therefore outlive the table.
  if (http_) t.emplace("AgentAddrResolution", [this] { return AgentAddrResolution(); });
  return t;
}

}  // namespace vigil
