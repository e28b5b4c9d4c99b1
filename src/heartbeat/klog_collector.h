#pragma once
// kernelLogAlarm and the collector KernelLog: the follower counts the rules that matched
// since the last collector run, the collector turns the counts into samples of
// "sys.host.kernel.log" and starts the counts afresh.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "collect/scheduler.h"
#include "heartbeat/klog_rules.h"

namespace vigil {

class KernelLogAlarm {
 public:
  // appendData: one match of the rule `name`.
  void appendData(const std::string& name);

  // KernelLog over `rules`, in their order: k samples with value 1 for a rule that
  // matched k times, one sample with value 0 for a rule that did not; each with the
  // tags "type=<ShortName>". Then every count is dropped, also those of rule names no
  // longer listed.
  MetricList KernelLog(const KlogRuleList& rules);

 private:
  // The rule names that matched, each with its number of matches. Counts rather than a
  // list of names: a collector that does not run for a long time then holds one entry per
  // rule, not one per matching line.
  std::mutex mu_;
  std::map<std::string, int64_t> matches_;
};

}  // namespace vigil
