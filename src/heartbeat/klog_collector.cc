/*
 * Tallies rule matches by name under one mutex and drains the tally into gauge samples at each
 * collection, so a match is reported by one run and not again.
 */
#include "heartbeat/klog_collector.h"

namespace vigil {

void KernelLogAlarm::appendData(const std::string& name) {
  std::lock_guard lk(mu_);
  ++matches_[name];
}

MetricList KernelLogAlarm::KernelLog(const KlogRuleList& rules) {
  MetricList out;
  std::lock_guard lk(mu_);
  for (const KlogConf& rule : rules.items()) {
    const std::vector<std::string> tags = {"type=" + rule.ShortName};
    // Rules that share a Name each report its full count, because the tally is cleared only after
    // the loop.
    auto it = matches_.find(rule.Name);
    const int64_t k = it == matches_.end() ? 0 : it->second;
    if (k == 0) {
      out.push_back(NewMetricValue("sys.host.kernel.log", "gauge", tags, 0));
      continue;
    }
    for (int64_t i = 0; i < k; ++i) out.push_back(NewMetricValue("sys.host.kernel.log", "gauge", tags, 1));
  }
  matches_.clear();
  return out;
}

}  // namespace vigil
