// The rule dialect, rule order, and the safe forms of bad rules: one that does not compile
// and one that backtracks without end are reported once per rule list and skipped, and the
// other rules keep working.
#include "heartbeat/klog_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heartbeat/klog_conf_cache.h"
#include "support/log_capture.h"
#include "support/stop_logger_at_exit.h"
#include "support/wait.h"

namespace vigil {
namespace {

using testing::LogCapture;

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

TEST(KlogRuleList, AnEmptyListMatchesNothingAndSaysSoForEveryMessage) {
  LogCapture log;
  KlogRuleList rules({});
  EXPECT_EQ(rules.errorKeywordMatch("EXT4-fs error"), nullptr);
  EXPECT_EQ(rules.errorKeywordMatch("EXT4-fs error"), nullptr);
  ASSERT_TRUE(log.WaitFor("[sys][errorKeywordMatch]klog conf pointer.items = nil!"));
  EXPECT_TRUE(testing::Eventually([&] { return log.Count("klog conf pointer.items = nil!") == 2; }));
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
