/*
 * Compiles a list of rules once and finds the first one, in list order, whose pattern matches a
 * message. Each compiled pattern sits in rules_ at the index of its KlogConf in items_, and an
 * empty slot marks a rule to pass over. Matching is bounded twice: each search by KlogPattern's
 * limits, and the whole line by a time budget tested between searches. The report flags belong to
 * the list, so a newly built list logs its troubles again.
 */
#include "heartbeat/klog_rules.h"

#include "log/log_text.h"
#include "log/logger.h"

namespace vigil {

KlogRuleList::KlogRuleList(std::vector<KlogConf> items, KlogMatchBudget budget)
    : items_(std::move(items)), rules_(items_.size()), budget_(std::move(budget)) {
  for (size_t i = 0; i < items_.size(); ++i) {
    auto compiled = KlogPattern::Compile(items_[i].Name);
    if (!compiled.ok()) {
      ERRORF("[sys][errorKeywordMatch] klog rule %d [%s] does not compile, it is skipped: %s", items_[i].Id,
             LoggedBody(items_[i].Name), LoggedBody(std::string(compiled.status().message())));
      continue;
    }
    rules_[i].pattern = std::move(*compiled);
  }
}

std::chrono::steady_clock::time_point KlogRuleList::Now() const {
  // A clock supplied in the budget replaces the steady clock.
  return budget_.now ? budget_.now() : std::chrono::steady_clock::now();
}

const KlogConf* KlogRuleList::errorKeywordMatch(std::string_view message) const {
  if (items_.empty()) {
    ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return nullptr;
  }
  const auto start = Now();
  // Zero or a negative setting becomes 1, which keeps the modulo below from dividing by zero.
  const size_t every = budget_.check_every > 0 ? static_cast<size_t>(budget_.check_every) : 1;
  bool gave_up = false;  // the last search reached its limits
  for (size_t i = 0; i < items_.size(); ++i) {
    const Rule& rule = rules_[i];
    if (!rule.pattern) continue;
    // Checked between rules: the first rule is always tried, and no search is cut short.
    if (i > 0 && (gave_up || i % every == 0)) {
      // With check_every 4 the clock is read at indexes such as 4 and 8, and also after a search
      // that gave up, since that one may have used much of the budget.
      if (const Duration spent = Now() - start; spent > budget_.per_line) {
        if (!budget_reported_.exchange(true)) {
          WARNF(
              "[sys][errorKeywordMatch] matching a message of %d bytes took %dms, more than the %dms a line may take: "
              "the %d rules from rule %d [%s] on count as no match for it; reported once per rule list",
              static_cast<int64_t>(message.size()),
              static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()),
              static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(budget_.per_line).count()),
              static_cast<int64_t>(items_.size() - i), items_[i].Id, LoggedBody(items_[i].Name));
        }
        return nullptr;
      }
    }
    const KlogPattern::Result result = rule.pattern->Search(message);
    gave_up = result == KlogPattern::Result::kLimit || result == KlogPattern::Result::kError;
    switch (result) {
      case KlogPattern::Result::kMatch:
        // Points into items_, so it is valid only while the caller keeps this list alive.
        return &items_[i];
      case KlogPattern::Result::kNoMatch:
        break;
      case KlogPattern::Result::kLimit:
      case KlogPattern::Result::kError:
        // exchange returns the previous value, so only the first search to give up on this rule
        // logs it.
        if (!rule.limit_reported.exchange(true)) {
          ERRORF(
              "[sys][errorKeywordMatch] klog rule %d [%s] gave up on a message of %d bytes (match limit), counted as "
              "no match; reported once per rule list",
              items_[i].Id, LoggedBody(items_[i].Name), static_cast<int64_t>(message.size()));
        }
        break;
    }
  }
  return nullptr;
}

}  // namespace vigil
