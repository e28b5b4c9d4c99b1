#pragma once
// The kernel-log rules as the heartbeat server sent them, each compiled once for the
// life of its list.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "heartbeat/klog_pattern.h"

namespace vigil {

// One rule. `Name` is the regular expression and the rule's identity in the match list;
// `ShortName` is the value of the sample's tag "type"; `Id` and `Content` are kept only.
struct KlogConf {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  std::string ShortName;
};

// An immutable list of rules in the order received. A rule whose pattern does not
// compile is reported once, when the list is built, and never matches; the others work.
class KlogRuleList {
 public:
  explicit KlogRuleList(std::vector<KlogConf> items);

  const std::vector<KlogConf>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

  // errorKeywordMatch: the first rule, in list order, whose pattern is found anywhere in
  // `message`; null when none is (and on an empty list, after its error line). A search
  // that reaches the PCRE2 limits counts as no match for that rule; the first time a rule
  // does so in the life of this list it is reported.
  const KlogConf* errorKeywordMatch(std::string_view message) const;

 private:
  struct Rule {
    std::unique_ptr<KlogPattern> pattern;  // null when it did not compile
    mutable std::atomic<bool> limit_reported{false};
  };

  std::vector<KlogConf> items_;
  std::vector<Rule> rules_;  // parallel to items_
};

}  // namespace vigil
