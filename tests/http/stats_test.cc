/*
 * Checks the statistics document that setStatsuntime builds from counters, and the process figures
 * that ReadProcessFigures takes from a proc tree. Each test makes its own counters and passes them
 * by pointer in StatsSources, so they have to outlive the call and nothing carries over between
 * tests. Live figures are checked by bounds or shape, fixture figures by exact value.
 */
#include "http/stats.h"

#include <gtest/gtest.h>

#include <regex>

#include "collect/scheduler.h"
#include "http/push.h"
#include "rpc/transfer_counters.h"

namespace vigil {
namespace {

std::string K(const char* name) { return std::string(name) + kStatsSuffix; }

TEST(Stats, FreshAgentReportsZerosAndProcessFigures) {
  CollectCounters builtin;
  TransferCounters transfer;
  PushCounters push;
  // plugin_samples is left unset here, so the document must also come out whole without that
  // callback.
  StatsSources s;
  s.builtin = &builtin;
  s.transfer = &transfer;
  s.push = &push;
  auto doc = setStatsuntime(s);
  EXPECT_EQ(doc.size(), 8u);
  for (const char* g :
       {"transferconninfo", "hbsconninfo", "buildin", "plugin", "data", "thirdpart", "transfer", "proc"}) {
    EXPECT_TRUE(doc.contains(g)) << g;
  }
  EXPECT_EQ(doc["data"][K("vigil3.collect.failed.data")], 0.0);
  EXPECT_EQ(doc["transferconninfo"][K("vigil3.current.grpc.transfer.connections.num")], nlohmann::json::object());
  EXPECT_EQ(doc["plugin"][K("vigil3.collect.plugin.failed.num")], nlohmann::json::object());
  const auto& proc = doc["proc"];
  EXPECT_EQ(proc[K("vigil3.collect.LastUploadTime")], 0);
  EXPECT_GE(proc[K("vigil3.collect.threads")].get<int64_t>(), 1);
  EXPECT_GE(proc[K("vigil3.collect.memUsage(m)")].get<int64_t>(), 0);
  EXPECT_TRUE(proc[K("vigil3.collect.cpuPercent")].is_number());
  // A time in UTC ends in Z, any other zone in a signed offset; both forms are accepted.
  EXPECT_TRUE(std::regex_match(proc[K("vigil3.collect.startTime")].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
}

// Failed is |builtin + plugin - accepted|: 1000 + 20 - 1015 gives 5, and 10 + 0 - 25 gives -15,
// reported as 15.
TEST(Stats, FailedDataIsTheAbsoluteDifference) {
  struct Case {
    int64_t builtin, plugin, accepted;
    double failed;
  } cases[] = {{1000, 20, 1015, 5}, {10, 0, 25, 15}, {0, 0, 0, 0}};
  for (const auto& c : cases) {
    CollectCounters builtin;
    TransferCounters transfer;
    builtin.BuiltInProcesNum = c.builtin;
    transfer.TransferSuccessNum = c.accepted;
    StatsSources s;
    s.builtin = &builtin;
    s.transfer = &transfer;
    s.plugin_samples = [&] { return c.plugin; };
    auto doc = setStatsuntime(s);
    EXPECT_EQ(doc["data"][K("vigil3.collect.total.data")], c.builtin + c.plugin);
    EXPECT_EQ(doc["data"][K("vigil3.collect.success.data")], c.accepted);
    EXPECT_EQ(doc["data"][K("vigil3.collect.failed.data")], c.failed);
    // The json comparison treats 5 and 5.0 as equal, so the type needs a check of its own.
    EXPECT_TRUE(doc["data"][K("vigil3.collect.failed.data")].is_number_float());
  }
}

TEST(Stats, ProcessFiguresFromAFixtureTree) {
  auto f = ReadProcessFigures(std::string(VIGIL_FIXTURES) + "/stats/proc");
  // The figure is optional; stop here if it is empty, since the next check dereferences it.
  ASSERT_TRUE(f.mem_mib);
  EXPECT_EQ(*f.mem_mib, 20);  // 20480 kB + a bit, truncated
  EXPECT_EQ(f.threads, 9);
  ASSERT_TRUE(f.start_time);
}

}  // namespace
}  // namespace vigil
