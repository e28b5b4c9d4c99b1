// The plugin statistics as gauges of the metrics page.
#include "plugin/plugin_exporter.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "http/metrics_page.h"
#include "support/running_pool.h"

namespace vigil {
namespace {

std::string Text(const prometheus::Registry& registry) {
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

TEST(PluginExporterTest, EachMapSetsItsFamilyLabelledByTheScriptNames) {
  prometheus::Registry registry;
  // Registering first makes PluginGauges meet families that already exist; the registry must hand
  // those back instead of adding a second family of the same name.
  RegisterApiFamilies(registry);  // the families the metrics page registers come back
  PluginGaugeFamilies gauges = PluginGauges(registry);
  PluginStats stats;
  MonitorItem item;
  item.set_scriptname("a.sh,b.sh");
  // The slower run comes first so that the two gauges differ: current follows the last run, 12,
  // while max stays at 30.
  stats.RecordLatency("a.sh,b.sh", 30);
  stats.RecordLatency("a.sh,b.sh", 12);
  stats.updateFailedNum(item);
  ExportPluginStats(stats, gauges);
  const std::string text = Text(registry);
  EXPECT_NE(text.find("# HELP sys_host_plugin_current_latency node plugin current latency\n"), std::string::npos);
  EXPECT_NE(text.find("sys_host_plugin_current_latency{plugin=\"plugin=a.sh,b.sh\"} 12\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sys_host_plugin_max_latency{plugin=\"plugin=a.sh,b.sh\"} 30\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sys_host_plugin_fail_num{plugin=\"plugin=a.sh,b.sh\"} 1\n"), std::string::npos) << text;
  // The second search starts one character past the first hit, so finding nothing means the HELP
  // line occurs once.
  EXPECT_EQ(text.find("# HELP sys_host_plugin_fail_num", text.find("# HELP sys_host_plugin_fail_num") + 1),
            std::string::npos);  // one family, not two
}

TEST(PluginExporterTest, ExportsAtOnceThenEveryInterval) {
  // An interval of 0 falls back to 60 seconds, so the clock moves 59 and then 1; for 20 it moves
  // 19 and then 1.
  for (int64_t interval : {0, 20}) {
    SCOPED_TRACE(interval);
    prometheus::Registry registry;
    PluginGaugeFamilies gauges = PluginGauges(registry);
    PluginStats stats;
    stats.RecordLatency("a.sh", 5);
    ManualClock clock;
    // Declared after the clock, statistics and registry, so it is destroyed before the objects its
    // task uses.
    test_support::RunningPool timers(clock);
    pluginsToPrometheus(stats, gauges, PluginExportInterval(interval), *timers);
    // Waiting until the task sleeps means the first export is done before the gauge is read and
    // the clock is moved.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // Add with labels already in the family returns the existing gauge, so this reads the exported
    // value.
    EXPECT_EQ(gauges.current->Add({{"plugin", "plugin=a.sh"}}).Value(), 5);
    stats.RecordLatency("a.sh", 7);
    clock.Advance(std::chrono::seconds((interval > 0 ? interval : 60) - 1));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(gauges.current->Add({{"plugin", "plugin=a.sh"}}).Value(), 5);
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(gauges.current->Add({{"plugin", "plugin=a.sh"}}).Value(), 7);
  }
}

}  // namespace
}  // namespace vigil
