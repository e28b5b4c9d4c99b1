#pragma once
// The kernel-log rules as the heartbeat server sent them, each compiled once for the
// life of its list.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "heartbeat/klog_pattern.h"
#include "util/clock.h"

namespace vigil {

// One rule. `Name` is the regular expression and the rule's identity in the match list;
// `ShortName` is the value of the sample's tag "type"; `Id` and `Content` are kept only.
struct KlogConf {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  std::string ShortName;
};

// What matching one message may cost across all the rules of a list. Each search alone
// stops at the PCRE2 limits, but a list of many rules that each run up to their limit
// would hold the follower for seconds on every line; so the time spent on one message is
// measured between rules, and once it is over `per_line` the rules not yet tried count as
// no match for that message.
//
// Reading the clock costs about as much as trying a plain rule, so it is read before every
// `check_every`-th rule, and before every rule that follows one that reached its PCRE2
// limits (the searches that take long); a line may run over by the rules in between.
struct KlogMatchBudget {
  Duration per_line = std::chrono::milliseconds(50);
  int check_every = 8;
  // The steady clock the time is measured with; empty: std::chrono::steady_clock. Tests
  // give their own.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// An immutable list of rules in the order received. A rule whose pattern does not
// compile is reported once, when the list is built, and never matches; the others work.
class KlogRuleList {
 public:
  explicit KlogRuleList(std::vector<KlogConf> items, KlogMatchBudget budget = {});

  const std::vector<KlogConf>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

  // errorKeywordMatch: the first rule, in list order, whose pattern is found anywhere in
  // `message`; null when none is (and on an empty list, after its error line). A search
  // that reaches the PCRE2 limits counts as no match for that rule; the first time a rule
  // does so in the life of this list it is reported. When the message has used up the
  // budget before a rule is tried, that rule and the ones after it count as no match; the
  // first time this happens in the life of this list it is reported (one WARN line).
  const KlogConf* errorKeywordMatch(std::string_view message) const;

 private:
  struct Rule {
    std::unique_ptr<KlogPattern> pattern;  // null when it did not compile
    mutable std::atomic<bool> limit_reported{false};
  };

  std::chrono::steady_clock::time_point Now() const;

  std::vector<KlogConf> items_;
  std::vector<Rule> rules_;  // parallel to items_
  const KlogMatchBudget budget_;
  mutable std::atomic<bool> budget_reported_{false};
};

}  // namespace vigil
