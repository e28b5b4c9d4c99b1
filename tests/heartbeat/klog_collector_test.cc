// The KernelLog collector over the counts the follower leaves: one sample per match, one
// 0 sample for a rule that did not match, and a fresh start after every run.
#include "heartbeat/klog_collector.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vigil {
namespace {

KlogRuleList TypedRules(const std::vector<std::pair<std::string, std::string>>& rules) {
  std::vector<KlogConf> items;
  items.reserve(rules.size());
  int64_t id = 1;
  for (const auto& [name, shortName] : rules) items.push_back({id++, name, "", shortName});
  return KlogRuleList(std::move(items));
}

// (tags, value) of every sample, in order.
std::vector<std::pair<std::string, double>> Samples(const MetricList& l) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& m : l) {
    EXPECT_EQ(m->metric(), "sys.host.kernel.log");
    EXPECT_EQ(m->metrictype(), "gauge");
    out.emplace_back(m->tags(), m->value());
  }
  return out;
}

using Want = std::vector<std::pair<std::string, double>>;

struct CollectCase {
  const char* name;
  std::vector<std::string> matched;  // appendData calls, in order
  Want first;                        // the next run
};

class KernelLogCollector : public ::testing::TestWithParam<CollectCase> {};

TEST_P(KernelLogCollector, GivesOneSamplePerMatchThenStartsAfresh) {
  KlogRuleList rules = TypedRules({{"EXT4-fs error", "ext4"}, {"Out of memory", "oom"}});
  KernelLogAlarm alarm;
  for (const auto& name : GetParam().matched) alarm.appendData(name);
  EXPECT_EQ(Samples(alarm.KernelLog(rules)), GetParam().first);
  EXPECT_EQ(Samples(alarm.KernelLog(rules)), (Want{{"type=ext4", 0}, {"type=oom", 0}}));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KernelLogCollector,
    ::testing::Values(CollectCase{"NoMatch", {}, {{"type=ext4", 0}, {"type=oom", 0}}},
                      CollectCase{"OneMatch", {"EXT4-fs error"}, {{"type=ext4", 1}, {"type=oom", 0}}},
                      CollectCase{"ThreeMatches",
                                  {"EXT4-fs error", "EXT4-fs error", "EXT4-fs error"},
                                  {{"type=ext4", 1}, {"type=ext4", 1}, {"type=ext4", 1}, {"type=oom", 0}}},
                      CollectCase{"InRuleOrder",
                                  {"Out of memory", "EXT4-fs error", "Out of memory"},
                                  {{"type=ext4", 1}, {"type=oom", 1}, {"type=oom", 1}}},
                      // A rule the list no longer has: dropped with the rest.
                      CollectCase{"RetiredRule", {"I/O error", "I/O error"}, {{"type=ext4", 0}, {"type=oom", 0}}}),
    [](const ::testing::TestParamInfo<CollectCase>& info) { return std::string(info.param.name); });

TEST(KernelLogCollectorEmpty, NoRulesGiveNoSamples) {
  KernelLogAlarm alarm;
  alarm.appendData("EXT4-fs error");
  EXPECT_TRUE(alarm.KernelLog(KlogRuleList({})).empty());
  EXPECT_EQ(Samples(alarm.KernelLog(TypedRules({{"EXT4-fs error", "ext4"}}))), (Want{{"type=ext4", 0}}));
}

}  // namespace
}  // namespace vigil
