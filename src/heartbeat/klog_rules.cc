#include "heartbeat/klog_rules.h"

#include "log/logger.h"

namespace vigil {

KlogRuleList::KlogRuleList(std::vector<KlogConf> items) : items_(std::move(items)), rules_(items_.size()) {
  for (size_t i = 0; i < items_.size(); ++i) {
    auto compiled = KlogPattern::Compile(items_[i].Name);
    if (!compiled.ok()) {
      ERRORF("[sys][errorKeywordMatch] klog rule %d [%s] does not compile, it is skipped: %s", items_[i].Id,
             items_[i].Name, std::string(compiled.status().message()));
      continue;
    }
    rules_[i].pattern = std::move(*compiled);
  }
}

const KlogConf* KlogRuleList::errorKeywordMatch(std::string_view message) const {
  if (items_.empty()) {
    ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return nullptr;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    const Rule& rule = rules_[i];
    if (!rule.pattern) continue;
    switch (rule.pattern->Search(message)) {
      case KlogPattern::Result::kMatch:
        return &items_[i];
      case KlogPattern::Result::kNoMatch:
        break;
      case KlogPattern::Result::kLimit:
      case KlogPattern::Result::kError:
        if (!rule.limit_reported.exchange(true)) {
          ERRORF(
              "[sys][errorKeywordMatch] klog rule %d [%s] gave up on a message of %d bytes (match limit), counted as "
              "no match; reported once per rule list",
              items_[i].Id, items_[i].Name, static_cast<int64_t>(message.size()));
        }
        break;
    }
  }
  return nullptr;
}

}  // namespace vigil
