#pragma once
// KlogConfCache: the current kernel-log rule list, published whole, so that the follower
// and the collector see the old list or the new one and never a mix; and KlogConfInited,
// false until a first answer with at least one rule has been stored.
#include <atomic>
#include <memory>

#include "heartbeat/klog_rules.h"
#include "util/shared_slot.h"
#include "vigil3.pb.h"

namespace vigil {

class KlogConfCache {
 public:
  // Every list stored here matches under `budget`.
  explicit KlogConfCache(KlogMatchBudget budget = {})
      : budget_(std::move(budget)), list_(std::make_shared<const KlogRuleList>(std::vector<KlogConf>{}, budget_)) {}

  const KlogMatchBudget& budget() const { return budget_; }

  // The current list (never null; empty before the first rules).
  std::shared_ptr<const KlogRuleList> Load() const { return list_.load(); }
  void Publish(std::shared_ptr<const KlogRuleList> list) { list_.store(std::move(list)); }

  // KlogConfInited.
  bool Inited() const { return inited_.load(); }
  void SetInited(bool v) { inited_.store(v); }

 private:
  const KlogMatchBudget budget_;
  SharedSlot<const KlogRuleList> list_;
  std::atomic<bool> inited_{false};
};

// Stores the rules of `response` as the new list (compiled once here, matching under the
// cache's budget) and returns their number. An answer without rules is logged and returns
// 0, leaving the current list in force: an empty answer never clears the rules.
int UpdateKlogConfCache(KlogConfCache& cache, const vigil3::KernelLogConfResponse& response);

}  // namespace vigil
