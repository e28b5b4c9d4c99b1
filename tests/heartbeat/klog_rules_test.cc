// The rule dialect, rule order, and the safe forms of bad rules: one that does not compile
// and one that backtracks without end are reported once per rule list and skipped, and the
// other rules keep working; a list whose rules together take too long on a line is held
// to the per-line budget; the server's texts in these lines are escaped.
#include "heartbeat/klog_rules.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "heartbeat/klog_conf_cache.h"
#include "log/logger.h"
#include "support/log_capture.h"
#include "support/stop_logger_at_exit.h"
#include "support/wait.h"

namespace vigil {
namespace {

using test_support::LogCapture;

KlogRuleList Rules(const std::vector<std::string>& patterns) {
  std::vector<KlogConf> items;
  int64_t id = 1;
  for (const auto& p : patterns) items.push_back({id++, p, "", "r" + std::to_string(id)});
  return KlogRuleList(std::move(items));
}

struct DialectCase {
  const char* name;
  const char* pattern;
  const char* message;
  bool matches;
};

class RuleDialect : public ::testing::TestWithParam<DialectCase> {};

TEST_P(RuleDialect, SearchesTheMessageWithTheBacktrackingDialect) {
  const DialectCase& c = GetParam();
  KlogRuleList rules = Rules({c.pattern});
  const KlogConf* hit = rules.errorKeywordMatch(c.message);
  EXPECT_EQ(hit != nullptr, c.matches) << c.pattern << " on " << c.message;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, RuleDialect,
    ::testing::Values(DialectCase{"PlainTextAnywhere", "EXT4-fs error", "x EXT4-fs error (device sda1)", true},
                      DialectCase{"CaseSensitive", "ext4-fs error", "EXT4-fs error", false},
                      DialectCase{"Lookahead", "error(?= \\(device sd)", "EXT4-fs error (device sda1)", true},
                      DialectCase{"NegativeLookahead", "error(?! \\(device sd)", "EXT4-fs error (device sda1)", false},
                      DialectCase{"Lookbehind", "(?<=EXT4-fs )error", "EXT4-fs error", true},
                      DialectCase{"NegativeLookbehind", "(?<!EXT4-fs )error", "EXT4-fs error", false},
                      DialectCase{"Backreference", "(sd[a-z])\\d.*\\1", "sda1 remounted sda", true},
                      DialectCase{"BackreferenceMismatch", "(sd[a-z])\\d.*\\1", "sda1 remounted sdb", false},
                      DialectCase{"LazyQuantifier", "^I/O .*?sector \\d+$", "I/O error, dev sda, sector 2048", true},
                      DialectCase{"NamedGroup", "(?<dev>sd[a-z]+)\\d+: \\k<dev>", "sda1: sda", true},
                      DialectCase{"PythonNamedGroup", "(?P<dev>nvme\\d+)n1", "nvme0n1: I/O timeout", true},
                      DialectCase{"PosixClass", "^[[:alpha:]]+: [[:digit:]]+$", "oom: 42", true},
                      DialectCase{"PosixClassMismatch", "^[[:digit:]]+$", "oom 42", false},
                      DialectCase{"AsciiDigits", "^\\d+$", "\xd9\xa3", false},
                      DialectCase{"DotIsOneCharacter", "^caf.$", "caf\xc3\xa9", true},
                      DialectCase{"InvalidUtf8InTheLine", "error", "\xff\xfe error", true},
                      DialectCase{"DotStopsAtLineEnd", "a.b", "a\nb", false},
                      DialectCase{"EmptyPatternMatchesAll", "", "anything", true}),
    [](const ::testing::TestParamInfo<DialectCase>& info) { return std::string(info.param.name); });

TEST(KlogPattern, UsesTheJitWhereThereIsOne) {
  auto p = KlogPattern::Compile("EXT4-fs (?P<what>error|warning)");
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ((*p)->jit(), KlogPattern::JitAvailable());
  EXPECT_EQ((*p)->Search("EXT4-fs warning"), KlogPattern::Result::kMatch);
  EXPECT_EQ((*p)->Search("EXT4-fs"), KlogPattern::Result::kNoMatch);
}

TEST(KlogRuleList, TheFirstMatchingRuleInListOrderWins) {
  KlogRuleList rules = Rules({"no such thing", "EXT4-fs", "EXT4-fs error"});
  const KlogConf* hit = rules.errorKeywordMatch("EXT4-fs error (device sda1)");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->Name, "EXT4-fs");
}

TEST(KlogRuleList, ARuleThatDoesNotCompileIsReportedOnceAndSkipped) {
  LogCapture log;
  KlogRuleList rules = Rules({"EXT4-fs (error", "[z-a]", "EXT4-fs error"});
  for (int i = 0; i < 3; ++i) {
    const KlogConf* hit = rules.errorKeywordMatch("EXT4-fs error (device sda1)");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->Name, "EXT4-fs error");
  }
  ASSERT_TRUE(log.WaitFor("[EXT4-fs (error] does not compile"));
  ASSERT_TRUE(log.WaitFor("[[z-a]] does not compile"));
  EXPECT_EQ(log.Count("does not compile"), 2u);
  EXPECT_EQ(rules.items().size(), 3u);  // still listed: the collector reports it as 0
}

TEST(KlogRuleList, ARunawayRuleGivesUpCountsAsNoMatchAndIsReportedOncePerList) {
  // Nested quantifiers against a long run of "a" that cannot end the match: exponential
  // backtracking without the limits.
  const std::string line = std::string(5000, 'a') + "! EXT4-fs error";
  for (int list = 0; list < 2; ++list) {
    LogCapture log;
    KlogRuleList rules = Rules({"^(a|aa)+$", "(a+)+\\d", "EXT4-fs error"});
    for (int i = 0; i < 3; ++i) {
      const KlogConf* hit = rules.errorKeywordMatch(line);
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(hit->Name, "EXT4-fs error");
    }
    ASSERT_TRUE(log.WaitFor("counted as no match"));
    // The logger writes in the background: wait for both lines of this list.
    ASSERT_TRUE(log.WaitFor("[(a+)+\\d] gave up"));
    EXPECT_EQ(log.Count("[(a+)+\\d] gave up"), 1u) << "list " << list;
  }
}

// The per-line budget on a clock of the test's own, looked at before every rule, that moves
// `step` at every look: the rules tried before the budget is spent decide as before, the
// later ones count as no match, and the first line over the budget is reported once per
// rule list.
struct BudgetCase {
  const char* name;
  int step_ms;
  const char* message;
  const char* hit;  // the rule found; null: none
  bool over;        // the budget is reported
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class RuleBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(RuleBudget, RulesAfterTheBudgetIsSpentCountAsNoMatch) {
  const BudgetCase& c = GetParam();
  for (int list = 0; list < 2; ++list) {
    LogCapture log;
    std::chrono::steady_clock::time_point now{};
    KlogMatchBudget budget;
    budget.per_line = std::chrono::milliseconds(50);
    budget.check_every = 1;
    budget.now = [&] { return now += std::chrono::milliseconds(c.step_ms); };
    std::vector<KlogConf> items;
    for (const char* p : {"EXT4-fs error", "I/O error", "Out of memory", "oom-kill"}) {
      items.push_back({static_cast<int64_t>(items.size() + 1), p, "", p});
    }
    KlogRuleList rules(std::move(items), budget);
    for (int line = 0; line < 3; ++line) {
      const KlogConf* hit = rules.errorKeywordMatch(c.message);
      if (c.hit) {
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(hit->Name, c.hit);
      } else {
        EXPECT_EQ(hit, nullptr) << hit->Name;
      }
    }
    ERROR("[test] budget case done");
    ASSERT_TRUE(log.WaitFor("[test] budget case done"));
    EXPECT_EQ(log.Count("more than the 50ms a line may take"), c.over ? 1u : 0u) << log.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, RuleBudget,
    ::testing::Values(
        // 10 ms a look: the 4th rule is tried 30 ms after the start.
        BudgetCase{"WithinTheBudgetTheLastRuleIsFound", 10, "x oom-kill", "oom-kill", false},
        // 20 ms a look: the 3rd rule is tried at 40 ms, the 4th would be at 60 ms.
        BudgetCase{"TheRulesTriedWithinTheBudgetDecide", 20, "x Out of memory", "Out of memory", false},
        BudgetCase{"ARuleAfterTheBudgetCountsAsNoMatch", 20, "x oom-kill", nullptr, true},
        BudgetCase{"TheFirstRuleIsAlwaysTried", 1000, "EXT4-fs error", "EXT4-fs error", false},
        BudgetCase{"OnlyTheFirstRuleIsTriedOnASlowClock", 1000, "x I/O error", nullptr, true},
        BudgetCase{"TheFirstMatchingRuleWinsAsBefore", 10, "EXT4-fs error: Out of memory", "EXT4-fs error", false}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

// 1,000 rules that each backtrack up to their match limit, on 20 long lines that none of
// them matches: the budget holds the CPU the matching takes, and says so once.
TEST(KlogRuleList, AThousandBacktrackingRulesOnTwentyLongLinesStayWithinTheBudget) {
  LogCapture log;
  std::vector<KlogConf> items;
  for (int i = 0; i < 1000; ++i) {
    items.push_back({i + 1, "(a+)+$(?#r" + std::to_string(i) + ")", "", "r" + std::to_string(i)});
  }
  KlogRuleList rules(std::move(items));
  const std::string line = std::string(4096, 'a') + "!";
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rules.errorKeywordMatch(line), nullptr);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  const double cpu = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
  EXPECT_LT(cpu, 2.0) << "CPU seconds for 20 lines";
  ASSERT_TRUE(log.WaitFor("more than the 50ms a line may take"));
  ERROR("[test] backtracking done");
  ASSERT_TRUE(log.WaitFor("[test] backtracking done"));
  EXPECT_EQ(log.Count("more than the 50ms a line may take"), 1u);
  EXPECT_GE(log.Count("gave up on a message of 4097 bytes"), 1u);
}

// Texts of the server that hold line ends (a pattern, a session id) are written as one
// escaped line each: they cannot start a log line of their own.
TEST(KlogRuleList, ServerTextsWithLineEndsStayOnOneEscapedLine) {
  const std::string forged = "\n[2024-01-01 00:00:00.1] [ERROR] forged";
  LogCapture log;
  KlogConfCache cache;
  vigil3::KernelLogConfResponse answer;
  answer.set_sessionid("s" + forged);
  EXPECT_EQ(UpdateKlogConfCache(cache, answer), 0);
  auto* c = answer.add_klogconfs();
  c->set_id(1);
  c->set_name("EXT4 (" + forged);  // does not compile
  c = answer.add_klogconfs();
  c->set_id(2);
  c->set_name("(a+)+$(?#" + forged + ")");  // gives up on a long line of "a" that cannot end the match
  EXPECT_EQ(UpdateKlogConfCache(cache, answer), 2);
  EXPECT_EQ(cache.Load()->errorKeywordMatch(std::string(5000, 'a') + "!"), nullptr);
  const std::string escaped = R"(\n[2024-01-01 00:00:00.1] [ERROR] forged)";
  ASSERT_TRUE(log.WaitFor("KernelLogConfResponse is none,SessionId: s" + escaped + "\n"));
  ASSERT_TRUE(log.WaitFor("klog rule 1 [EXT4 (" + escaped + "] does not compile"));
  ASSERT_TRUE(log.WaitFor("klog rule 2 [(a+)+$(?#" + escaped + ")] gave up"));
  const std::string text = log.Text();
  EXPECT_EQ(text.find("\n[2024-01-01 00:00:00.1]"), std::string::npos) << text;
}

TEST(KlogRuleList, AnEmptyListMatchesNothingAndSaysSoForEveryMessage) {
  LogCapture log;
  KlogRuleList rules({});
  EXPECT_EQ(rules.errorKeywordMatch("EXT4-fs error"), nullptr);
  EXPECT_EQ(rules.errorKeywordMatch("EXT4-fs error"), nullptr);
  ASSERT_TRUE(log.WaitFor("[sys][errorKeywordMatch]klog conf pointer.items = nil!"));
  EXPECT_TRUE(test_support::Eventually([&] { return log.Count("klog conf pointer.items = nil!") == 2; }));
}

vigil3::KernelLogConfResponse Answer(const std::vector<std::pair<std::string, std::string>>& rules) {
  vigil3::KernelLogConfResponse r;
  int64_t id = 1;
  for (const auto& [name, shortName] : rules) {
    auto* c = r.add_klogconfs();
    c->set_id(id++);
    c->set_name(name);
    c->set_content("c");
    c->set_modifytime(123);
    c->set_shortname(shortName);
  }
  r.set_sessionid("answer-session");
  return r;
}

TEST(UpdateKlogConfCache, StoresRulesInOrderAndAnEmptyAnswerKeepsThem) {
  KlogConfCache cache;
  EXPECT_TRUE(cache.Load()->empty());
  EXPECT_EQ(UpdateKlogConfCache(cache, Answer({{"EXT4-fs error", "ext4"}, {"Out of memory", "oom"}})), 2);
  auto first = cache.Load();
  ASSERT_EQ(first->items().size(), 2u);
  EXPECT_EQ(first->items()[0].Id, 1);
  EXPECT_EQ(first->items()[0].Name, "EXT4-fs error");
  EXPECT_EQ(first->items()[0].Content, "c");
  EXPECT_EQ(first->items()[0].ShortName, "ext4");
  EXPECT_EQ(first->items()[1].ShortName, "oom");

  LogCapture log;
  EXPECT_EQ(UpdateKlogConfCache(cache, Answer({})), 0);
  EXPECT_EQ(cache.Load(), first);
  EXPECT_TRUE(log.WaitFor("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: answer-session"));

  EXPECT_EQ(UpdateKlogConfCache(cache, Answer({{"I/O error", "io"}})), 1);
  EXPECT_EQ(cache.Load()->items()[0].ShortName, "io");
  // A reader that took the old list keeps it, whole.
  EXPECT_EQ(first->items().size(), 2u);
}

}  // namespace
}  // namespace vigil
