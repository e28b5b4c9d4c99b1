// The collectors on the machine running the test: values must be plausible, not exact.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "collect/cpu_collector.h"
#include "collect/df_collector.h"
#include "collect/disk_collector.h"
#include "collect/memory_collector.h"
#include "collect/net_collector.h"
#include "limits/cgroup_switch.h"
#include "procfs/host_tree.h"

namespace vigil {
namespace {

// Takes the samples whose tag string equals tags exactly. If a metric occurs twice under the same
// tags, the later value wins. Looking up an absent name with [] inserts a 0, so callers check the
// size first or demand a value above 0.
std::map<std::string, double> ByName(const MetricList& l, const std::string& tags) {
  std::map<std::string, double> out;
  for (const auto& m : l) {
    if (m->tags() == tags) out[m->metric()] = m->value();
  }
  return out;
}

// The collectors get a default root, which means the real /proc and /sys. Rates need two readings,
// so the counters are read, left to run for a while and read again before any metrics are asked
// for.
TEST(HostLiveTest, CollectorsGivePlausibleValues) {
  prometheus::Registry registry;
  HostGauges gauges(registry);
  CpuCollector cpu({}, gauges);
  MemoryCollector mem({}, gauges);
  NetCollector net({}, SystemClock(), gauges);
  DiskCollector disk({}, SystemClock(), gauges, [] {
    std::string r, err;
    return SystemUnameRelease(r, err) ? r : std::string();
  });
  DfCollector df({}, SystemStatFs(), gauges);

  // Set before the first reading, so that both readings see the same filters: any device name, and
  // only the root mount point.
  CollectorConfig c;
  DiskStatsConfig d;
  d.deviceName.whitelist = {"."};
  c.diskstats = d;
  FileSysConfig f;
  f.mountPoint.whitelist = {"^/$"};
  c.filesys = f;
  test_support::UseCollectorConfig(c);

  ASSERT_TRUE(cpu.UpdateCpuStat());
  ASSERT_TRUE(disk.UpdateDiskStats());
  ASSERT_TRUE(net.UpdateIfStats());
  // Slightly more than a second, because network readings less than a second apart give no rate.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(cpu.UpdateCpuStat());
  ASSERT_TRUE(disk.UpdateDiskStats());
  ASSERT_TRUE(net.UpdateIfStats());

  auto cpus = cpu.CpuMetrics();
  ASSERT_TRUE(cpus.has_value());
  auto all = ByName(*cpus, "cpu=cpu");
  ASSERT_EQ(all.size(), 10u);
  EXPECT_NEAR(all["sys.host.cpu.usage"] + all["sys.host.cpu.idle"], 100, 0.2);
  // Usage is left out of the sum because it overlaps these parts. The eight values may each be
  // rounded, so the tolerance is wider than for the pair above.
  double parts = all["sys.host.cpu.user"] + all["sys.host.cpu.nice"] + all["sys.host.cpu.system"] +
                 all["sys.host.cpu.idle"] + all["sys.host.cpu.iowait"] + all["sys.host.cpu.irq"] +
                 all["sys.host.cpu.softirq"] + all["sys.host.cpu.steal"];
  EXPECT_NEAR(parts, 100, 1.0);
  for (const auto& [name, v] : all) {
    EXPECT_GE(v, 0) << name;
    EXPECT_LE(v, 100) << name;
  }
  EXPECT_EQ(ByName(*cpus, "cpu=cpu0").size(), 10u);

  auto m = mem.MemMetrics();
  ASSERT_TRUE(m.has_value());
  auto mm = ByName(*m, "");
  EXPECT_GT(mm["sys.host.memory.used"], 0);
  EXPECT_GT(mm["sys.host.memory.free"], 0);
  EXPECT_NEAR(mm["sys.host.memory.used.percent"] + mm["sys.host.memory.free.percent"], 100, 0.2);
  // A second, separate reading of the memory information. Only the total is compared, since free
  // memory may have moved between the two readings.
  Mem info;
  std::string err;
  ASSERT_TRUE(MemInfo(HostRoot{}, info, err)) << err;
  EXPECT_LT(mm["sys.host.memory.used"], static_cast<double>(info.MemTotal));

  auto l = mem.LoadAvgMetrics();
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->size(), 3u);
  for (const auto& s : *l) EXPECT_GE(s->value(), 0);

  // A disk or an interface may be absent or idle on a build machine: only the shapes.
  if (auto io = disk.IOStatsMetrics()) {
    for (const auto& s : *io) {
      EXPECT_GE(s->value(), 0) << s->metric();
      // Utilisation is a share of time and has an upper bound. The other disk values are only
      // required not to be negative.
      if (s->metric() == "sys.host.disk.io.util") {
        EXPECT_LE(s->value(), 100);
      }
    }
  }
  auto root = df.DfMetrics();
  ASSERT_TRUE(root.has_value());
  // Sizes depend on the machine, so only the percentages have bounds that hold everywhere.
  for (const auto& s : *root) {
    if (s->metric().ends_with(".percent")) {
      EXPECT_GE(s->value(), 0) << s->metric();
      EXPECT_LE(s->value(), 100) << s->metric();
    }
  }
}

}  // namespace
}  // namespace vigil
