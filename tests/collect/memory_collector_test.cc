/*
 * Checks how memory, swap and load-average samples are derived from /proc/meminfo and
 * /proc/loadavg. A test writes one of these files into a host tree, calls the collector and
 * compares the returned list, order included, after UntaggedGauges has reduced it to (metric,
 * value) pairs. The same call also sets Prometheus gauges, which are read through the registry's
 * text or directly. The samples are rounded to one decimal, while the load gauges keep the value
 * as read. A file that is missing or malformed gives no list and an error in the log.
 */
#include "collect/memory_collector.h"

#include <gtest/gtest.h>

#include "gauges/registry.h"
#include "procfs/host_tree.h"

namespace vigil {
namespace {

using test_support::HostTree;
using test_support::LogCapture;

// Builds a meminfo text from values in kB. An available of 0 leaves the MemAvailable line out
// altogether, so this helper cannot produce a line that says 0.
std::string MemText(uint64_t total, uint64_t free, uint64_t buffers, uint64_t cached, uint64_t available,
                    uint64_t swap_total, uint64_t swap_free) {
  std::string s = "MemTotal: " + std::to_string(total) + " kB\nMemFree: " + std::to_string(free) +
                  " kB\nBuffers: " + std::to_string(buffers) + " kB\nCached: " + std::to_string(cached) + " kB\n";
  if (available) s += "MemAvailable: " + std::to_string(available) + " kB\n";
  s += "SwapTotal: " + std::to_string(swap_total) + " kB\nSwapFree: " + std::to_string(swap_free) + " kB\n";
  return s;
}

// Keeps the order of the list, so the comparisons below also fix the order in which the samples
// are sent.
std::vector<std::pair<std::string, double>> UntaggedGauges(const MetricList& l) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& m : l) {
    EXPECT_EQ(m->tags(), "");
    EXPECT_EQ(m->metrictype(), "gauge");
    out.emplace_back(m->metric(), m->value());
  }
  return out;
}

// gauges_ registers with registry_, and mem_ takes gauges_ and the tree's root, so the declaration
// order has to stay as it is.
class MemoryCollectorTest : public ::testing::Test {
 protected:
  HostTree tree_;
  prometheus::Registry registry_;
  HostGauges gauges_{registry_};
  MemoryCollector mem_{tree_.Root(), gauges_};
};

TEST_F(MemoryCollectorTest, ReportsUsedAndFreeMemoryAndSwap) {
  using S = std::vector<std::pair<std::string, double>>;
  struct Case {
    std::string name;
    std::string meminfo;
    S want;
  };
  // Used is the total minus free, where free is MemAvailable if present. In the second case free
  // is 1000000 + 500000 + 2000000 = 3500000, which is 21.875% of 16000000 and is sent as 21.9, and
  // used is 78.125%, sent as 78.1. A total of 0 gives percentages of 0 instead of a division by
  // zero. With MemTotal missing, used stays at 0 although free is 100, and does not drop below
  // zero.
  const Case cases[] = {
      {"available memory counts as free",
       MemText(16000000, 1000000, 500000, 2000000, 8000000, 4000000, 3000000),
       {{"sys.host.memory.used", 8000000},
        {"sys.host.memory.free", 8000000},
        {"sys.host.memory.swap.used", 1000000},
        {"sys.host.memory.swap.free", 3000000},
        {"sys.host.memory.free.percent", 50.0},
        {"sys.host.memory.used.percent", 50.0},
        {"sys.host.memory.swap.free.percent", 75.0},
        {"sys.host.memory.swap.used.percent", 25.0}}},
      {"without MemAvailable free is MemFree + Buffers + Cached",
       MemText(16000000, 1000000, 500000, 2000000, 0, 4000000, 3000000),
       {{"sys.host.memory.used", 12500000},
        {"sys.host.memory.free", 3500000},
        {"sys.host.memory.swap.used", 1000000},
        {"sys.host.memory.swap.free", 3000000},
        {"sys.host.memory.free.percent", 21.9},
        {"sys.host.memory.used.percent", 78.1},
        {"sys.host.memory.swap.free.percent", 75.0},
        {"sys.host.memory.swap.used.percent", 25.0}}},
      {"no swap",
       MemText(1000, 100, 0, 0, 0, 0, 0),
       {{"sys.host.memory.used", 900},
        {"sys.host.memory.free", 100},
        {"sys.host.memory.swap.used", 0},
        {"sys.host.memory.swap.free", 0},
        {"sys.host.memory.free.percent", 10.0},
        {"sys.host.memory.used.percent", 90.0},
        {"sys.host.memory.swap.free.percent", 0},
        {"sys.host.memory.swap.used.percent", 0}}},
      {"MemTotal missing",
       "MemFree: 100 kB\n",
       {{"sys.host.memory.used", 0},
        {"sys.host.memory.free", 100},
        {"sys.host.memory.swap.used", 0},
        {"sys.host.memory.swap.free", 0},
        {"sys.host.memory.free.percent", 0},
        {"sys.host.memory.used.percent", 0},
        {"sys.host.memory.swap.free.percent", 0},
        {"sys.host.memory.swap.used.percent", 0}}},
  };
  for (const auto& c : cases) {
    // Each case overwrites the file while the collector stays the same, so a result may depend
    // only on the current text and not on an earlier case.
    tree_.Write("proc/meminfo", c.meminfo);
    auto r = mem_.MemMetrics();
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(UntaggedGauges(*r), c.want) << c.name;
  }
}

// The memory gauges are absent from the rendered text, not shown as 0, until a collection
// succeeds. A scrape can then tell "not known yet" from "no memory used".
TEST_F(MemoryCollectorTest, MemoryGaugesAppearWithTheFirstSuccessfulCollection) {
  LogCapture log;
  EXPECT_EQ(RenderText(registry_).find("sys_host_memory"), std::string::npos);
  // The tree has no meminfo yet, so opening it fails. The check after it shows that a failed
  // attempt does not make the gauges appear either.
  EXPECT_FALSE(mem_.MemMetrics().has_value());
  EXPECT_NE(test_support::LogText(log).find("[ERROR][funcs][MemMetrics] get memory info failed: open "),
            std::string::npos);
  EXPECT_EQ(RenderText(registry_).find("sys_host_memory"), std::string::npos);

  // Used is 3000 - 1000 = 2000 kB, and 2000 / 3000 gives 66.7 after rounding, with 33.3 left as
  // free.
  tree_.Write("proc/meminfo", MemText(3000, 1000, 0, 0, 0, 0, 0));
  ASSERT_TRUE(mem_.MemMetrics().has_value());
  std::string text = RenderText(registry_);
  // The newline at the end of each text makes the match cover the whole value: "2000\n" is not
  // found in a line that ends in 20000.
  for (const char* line :
       {"# HELP sys_host_memory_used node memory used\n", "sys_host_memory_used 2000\n",
        "# HELP sys_host_memory_free node memory free\n", "sys_host_memory_free 1000\n",
        "# HELP sys_host_memory_used_percent node memory used percent\n", "sys_host_memory_used_percent 66.7\n",
        "# HELP sys_host_memory_free_percent node memory free percent\n", "sys_host_memory_free_percent 33.3\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST_F(MemoryCollectorTest, ReportsTheLoadAverages) {
  tree_.Write("proc/loadavg", "0.52 1.25 12.00 2/1523 884211\n");
  auto r = mem_.LoadAvgMetrics();
  ASSERT_TRUE(r.has_value());
  // 0.52 becomes 0.5. 1.25 lies exactly halfway and goes to the even digit, 1.2, so rounding
  // halves upwards would fail here.
  EXPECT_EQ(UntaggedGauges(*r),
            (std::vector<std::pair<std::string, double>>{
                {"sys.host.loadavg1min", 0.5}, {"sys.host.loadavg5min", 1.2}, {"sys.host.loadavg15min", 12}}));
  // The gauges hold the unrounded numbers, so rounding has to be applied to the samples only.
  EXPECT_DOUBLE_EQ(gauges_.loadavg1min.Value(), 0.52);
  EXPECT_DOUBLE_EQ(gauges_.loadavg5min.Value(), 1.25);
  EXPECT_DOUBLE_EQ(gauges_.loadavg15min.Value(), 12);
}

// Two ways to fail: first there is no file at all, then a file with two averages where three are
// needed. One capture spans both calls, and the two messages differ in their reason.
TEST_F(MemoryCollectorTest, AnUnreadableLoadAverageGivesNoList) {
  LogCapture log;
  EXPECT_FALSE(mem_.LoadAvgMetrics().has_value());
  tree_.Write("proc/loadavg", "0.52 1.25\n");
  EXPECT_FALSE(mem_.LoadAvgMetrics().has_value());
  std::string text = test_support::LogText(log);
  EXPECT_NE(text.find("[ERROR][funcs][LoadAvgMetrics] get loadavg failed: open "), std::string::npos);
  EXPECT_NE(text.find("[ERROR][funcs][LoadAvgMetrics] get loadavg failed: invalid loadavg"), std::string::npos);
}

}  // namespace
}  // namespace vigil
