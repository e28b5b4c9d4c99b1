/*
 * Feeds the CPU collector successive versions of proc/stat and checks the percentage shares it
 * derives from the last two readings. Sample writes a version into a fake host tree and makes the
 * collector read it; CpuMetrics then turns the growth of the counters into ten shares per line,
 * followed by four counts of CPUs with a high softirq share. Two calls of Sample are therefore
 * needed before a share can appear. The tests use counters whose growth is often 100 ticks, so
 * that a tick is one percent. Rounded samples and unrounded gauges come from the same shares.
 */
#include "collect/cpu_collector.h"

#include <gtest/gtest.h>

#include <cmath>

#include "gauges/registry.h"
#include "procfs/host_tree.h"

namespace vigil {
namespace {

using test_support::HostTree;
using test_support::LogCapture;

// Tests give eight or ten columns. With eight, the guest columns are absent and their shares are
// still reported, so a line yields ten samples either way.
struct Line {
  std::string name;
  // user nice system idle iowait irq softirq steal guest guest_nice
  std::vector<uint64_t> cols;
};

std::string StatText(const std::vector<Line>& lines) {
  std::string s;
  for (const auto& l : lines) {
    s += l.name;
    for (uint64_t c : l.cols) s += " " + std::to_string(c);
    s += "\n";
  }
  // The lines after the CPU lines must not be taken for CPUs; the sizes expected below would grow
  // if they were.
  s += "intr 1 2 3\nctxt 10\nprocesses 20\nprocs_running 1\nprocs_blocked 0\n";
  return s;
}

class CpuCollectorTest : public ::testing::Test {
 protected:
  // The assertion in this helper ends only the helper, and the calling test goes on with the
  // history it has.
  void Sample(const std::vector<Line>& lines) {
    tree_.Write("proc/stat", StatText(lines));
    ASSERT_TRUE(cpu_.UpdateCpuStat());
  }
  // The value of `metric` tagged cpu=name.
  static std::optional<double> Value(const MetricList& l, const std::string& metric, const std::string& tags) {
    // An absent sample gives nullopt, which keeps it apart from a share of 0. The tags have to
    // match as a whole, so "cpu=cpu" does not find "cpu=cpu0".
    for (const auto& m : l) {
      if (m->metric() == metric && m->tags() == tags) return m->value();
    }
    return std::nullopt;
  }

  // The gauges are built on the registry, and the collector on the tree and the gauges, so this
  // order of declaration has to stay.
  HostTree tree_;
  prometheus::Registry registry_;
  HostGauges gauges_{registry_};
  CpuCollector cpu_{tree_.Root(), gauges_};
};

TEST_F(CpuCollectorTest, ReportsAnEmptyListUntilTwoReadingsWereTaken) {
  auto r = cpu_.CpuMetrics();
  // Too little history is not a failure: the result holds a list, and the list is empty.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  Sample({{"cpu", {1, 0, 1, 8, 0, 0, 0, 0}}});
  EXPECT_FALSE(cpu_.CpuPrepared());
  r = cpu_.CpuMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  Sample({{"cpu", {2, 0, 2, 16, 0, 0, 0, 0}}});
  EXPECT_TRUE(cpu_.CpuPrepared());
  EXPECT_FALSE(cpu_.CpuMetrics()->empty());
}

TEST_F(CpuCollectorTest, CountsCpusBySoftirqShareAndNeverTheAllCpuLine) {
  Sample({{"cpu", {0, 0, 0, 0, 0, 0, 0, 0}},
          {"cpu0", {0, 0, 0, 0, 0, 0, 0, 0}},
          {"cpu1", {0, 0, 0, 0, 0, 0, 0, 0}},
          {"cpu2", {0, 0, 0, 0, 0, 0, 0, 0}},
          {"cpu3", {0, 0, 0, 0, 0, 0, 0, 0}}});
  // 100 ticks per CPU; softirq 95, 72, 40 and 50; the machine as a whole 64.25.
  Sample({{"cpu", {43, 0, 100, 0, 0, 0, 257, 0}},
          {"cpu0", {5, 0, 0, 0, 0, 0, 95, 0}},
          {"cpu1", {28, 0, 0, 0, 0, 0, 72, 0}},
          {"cpu2", {10, 0, 50, 0, 0, 0, 40, 0}},
          {"cpu3", {0, 0, 50, 0, 0, 0, 50, 0}}});
  auto r = cpu_.CpuMetrics();
  ASSERT_TRUE(r.has_value());
  // Five lines with ten shares each and the four counts make 54 samples.
  ASSERT_EQ(r->size(), 5u * 10 + 4);
  // The shares 95, 72 and 50 count, so the bound itself is included. The whole machine's 257 of
  // 400 ticks, 64.25 percent, would make this 4 if its line were counted too.
  EXPECT_EQ(Value(*r, "sys.host.cpu.softirq.higher50", ""), 3);
  EXPECT_EQ(Value(*r, "sys.host.cpu.softirq.higher70", ""), 2);
  EXPECT_EQ(Value(*r, "sys.host.cpu.softirq.higher85", ""), 1);
  EXPECT_EQ(Value(*r, "sys.host.cpu.softirq.higher90", ""), 1);
  EXPECT_EQ(Value(*r, "sys.host.cpu.softirq", "cpu=cpu"), 64.2);  // 64.25 rounds to even
  EXPECT_EQ(Value(*r, "sys.host.cpu.softirq", "cpu=cpu2"), 40);
}

TEST_F(CpuCollectorTest, SendsTenSharesPerLineInOrderThenTheCounts) {
  Sample({{"cpu", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}});
  // user 20 (of which guest 5), nice 5, system 10, idle 50, iowait 5, irq 3, softirq 4, steal 3.
  Sample({{"cpu", {20, 5, 10, 50, 5, 3, 4, 3, 5, 0}}});
  // The first eight columns add up to 100 ticks. The guest's 5 are already part of user's 20 and
  // are not added again, or no share would be a whole number. Usage is everything but idle, 100 -
  // 50, and so includes iowait.
  auto r = cpu_.CpuMetrics();
  ASSERT_TRUE(r.has_value());
  const std::vector<std::pair<std::string, double>> want = {
      {"sys.host.cpu.usage", 50},
      {"sys.host.cpu.iowait", 5},
      {"sys.host.cpu.irq", 3},
      {"sys.host.cpu.softirq", 4},
      {"sys.host.cpu.idle", 50},
      {"sys.host.cpu.user", 20},
      {"sys.host.cpu.nice", 5},
      {"sys.host.cpu.system", 10},
      {"sys.host.cpu.steal", 3},
      {"sys.host.cpu.guest", 5},
      {"sys.host.cpu.softirq.higher50", 0},
      {"sys.host.cpu.softirq.higher70", 0},
      {"sys.host.cpu.softirq.higher85", 0},
      {"sys.host.cpu.softirq.higher90", 0},
  };
  ASSERT_EQ(r->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& m = *(*r)[i];
    EXPECT_EQ(m.metric(), want[i].first);
    EXPECT_EQ(m.value(), want[i].second) << m.metric();
    EXPECT_EQ(m.metrictype(), "gauge");
    // The ten shares carry the name of their line; the four counts describe the whole machine and
    // have no tag.
    EXPECT_EQ(m.tags(), i < 10 ? "cpu=cpu" : "");
  }
}

// cpu0 stands still for two readings in a row. Had the first of them replaced the older reading,
// the second would leave two equal readings and no elapsed ticks to divide by.
TEST_F(CpuCollectorTest, CountersThatDidNotAdvanceRepeatThePreviousShares) {
  Sample({{"cpu", {0, 0, 0, 0, 0, 0, 0, 0}}, {"cpu0", {0, 0, 0, 0, 0, 0, 0, 0}}});
  Sample({{"cpu", {30, 0, 0, 70, 0, 0, 0, 0}}, {"cpu0", {30, 0, 0, 70, 0, 0, 0, 0}}});
  EXPECT_EQ(Value(*cpu_.CpuMetrics(), "sys.host.cpu.user", "cpu=cpu0"), 30);
  // cpu0 stalls for two seconds; the all-CPU line moves on.
  Sample({{"cpu", {40, 0, 0, 160, 0, 0, 0, 0}}, {"cpu0", {30, 0, 0, 70, 0, 0, 0, 0}}});
  Sample({{"cpu", {50, 0, 0, 250, 0, 0, 0, 0}}, {"cpu0", {30, 0, 0, 70, 0, 0, 0, 0}}});
  auto r = cpu_.CpuMetrics();
  EXPECT_EQ(Value(*r, "sys.host.cpu.user", "cpu=cpu0"), 30);
  EXPECT_EQ(Value(*r, "sys.host.cpu.idle", "cpu=cpu0"), 70);
  EXPECT_EQ(Value(*r, "sys.host.cpu.user", "cpu=cpu"), 10);
  // Once it moves again it is compared with its last moving reading.
  Sample({{"cpu", {60, 0, 0, 340, 0, 0, 0, 0}}, {"cpu0", {80, 0, 0, 120, 0, 0, 0, 0}}});
  // cpu0 went from 30 and 70 to 80 and 120, which is 50 user ticks of 100.
  EXPECT_EQ(Value(*cpu_.CpuMetrics(), "sys.host.cpu.user", "cpu=cpu0"), 50);
}

TEST_F(CpuCollectorTest, IowaitRunningBackwardsReportsZeroAndKeepsTheOtherShares) {
  LogCapture log;
  Sample({{"cpu", {0, 0, 0, 0, 50, 0, 0, 0}}});
  Sample({{"cpu", {20, 0, 0, 70, 40, 0, 0, 0}}});
  auto r = cpu_.CpuMetrics();
  // The tick sums are 50 and 130. The 10 ticks that iowait lost are thus missing from the elapsed
  // 80, and the other shares are computed on that smaller total.
  ASSERT_EQ(r->size(), 14u);
  EXPECT_EQ(Value(*r, "sys.host.cpu.iowait", "cpu=cpu"), 0);
  EXPECT_EQ(Value(*r, "sys.host.cpu.user", "cpu=cpu"), 25);  // 20 of 80 elapsed ticks
  EXPECT_NE(test_support::LogText(log).find("[WARN][funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
                                            "procStatHistory[1].Cpu.Iowait"),
            std::string::npos);
}

// cpu0 has the same counters in both of its first readings, so unlike a CPU that stalls later it
// has no earlier moving pair to fall back on. The line is left out, and the 14 samples are those
// of the all-CPU line and the counts. The total of 100 in the log is the tick sum of the reading,
// 10 + 90, not the elapsed time.
TEST_F(CpuCollectorTest, ALineWithNoElapsedTicksIsSkippedWithAnError) {
  LogCapture log;
  Sample({{"cpu", {10, 0, 0, 90, 0, 0, 0, 0}}, {"cpu0", {10, 0, 0, 90, 0, 0, 0, 0}}});
  Sample({{"cpu", {20, 0, 0, 180, 0, 0, 0, 0}}, {"cpu0", {10, 0, 0, 90, 0, 0, 0, 0}}});
  auto r = cpu_.CpuMetrics();
  ASSERT_EQ(r->size(), 14u);
  EXPECT_FALSE(Value(*r, "sys.host.cpu.usage", "cpu=cpu0"));
  EXPECT_NE(test_support::LogText(log).find("[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu0, total: 100 \n"),
            std::string::npos);
}

TEST_F(CpuCollectorTest, ACpuWithoutAPreviousReadingWaitsForItsSecond) {
  Sample({{"cpu", {0, 0, 0, 0, 0, 0, 0, 0}}});
  // cpu0 first appears in the second reading. Its counters since boot are not taken for the growth
  // of one interval, so no share is sent for it yet.
  Sample({{"cpu", {10, 0, 0, 90, 0, 0, 0, 0}}, {"cpu0", {10, 0, 0, 90, 0, 0, 0, 0}}});
  auto r = cpu_.CpuMetrics();
  EXPECT_EQ(r->size(), 14u);
  EXPECT_FALSE(Value(*r, "sys.host.cpu.usage", "cpu=cpu0"));
}

TEST_F(CpuCollectorTest, AFailedReadingKeepsTheHistory) {
  LogCapture log;
  Sample({{"cpu", {0, 0, 0, 0, 0, 0, 0, 0}}});
  Sample({{"cpu", {25, 0, 0, 75, 0, 0, 0, 0}}});
  tree_.Remove("proc/stat");
  EXPECT_FALSE(cpu_.UpdateCpuStat());
  // The two earlier readings are still in place, and the same share is computed from them again.
  EXPECT_EQ(Value(*cpu_.CpuMetrics(), "sys.host.cpu.usage", "cpu=cpu"), 25);
  auto copies = cpu_.GetProcStats();
  ASSERT_TRUE(copies[0] && copies[1]);
  // Index 0 is the newer reading and index 1 the one before it.
  EXPECT_EQ(copies[0]->Find("cpu")->User, 25u);
  EXPECT_EQ(copies[1]->Find("cpu")->User, 0u);
  EXPECT_NE(test_support::LogText(log).find("[ERROR][funcs][CurrentProcStat] read /proc/stat failed:"),
            std::string::npos);
}

TEST_F(CpuCollectorTest, SetsTheGaugesToTheUnroundedShares) {
  Sample({{"cpu", {0, 0, 0, 0, 0, 0, 0, 0}}, {"cpu3", {0, 0, 0, 0, 0, 0, 0, 0}}});
  Sample({{"cpu", {1, 0, 0, 2, 0, 0, 0, 0}}, {"cpu3", {1, 0, 0, 2, 0, 0, 0, 0}}});
  auto r = cpu_.CpuMetrics();
  // One tick of three is 33.33... percent. The sample is rounded to one decimal, while the gauge
  // below keeps the full value.
  EXPECT_EQ(Value(*r, "sys.host.cpu.usage", "cpu=cpu3"), 33.3);
  // The gauge label is the bare line name, without the "cpu=" that the sample's tag has.
  EXPECT_DOUBLE_EQ(gauges_.cpu_usage.With("cpu3").Value(), 100.0 / 3);
  EXPECT_DOUBLE_EQ(gauges_.cpu_idle.With("cpu").Value(), 200.0 / 3);
  std::string text = RenderText(registry_);
  EXPECT_NE(text.find("sys_host_cpu_user{cpu=\"cpu3\"} 33.3333"), std::string::npos) << text;
}

}  // namespace
}  // namespace vigil
