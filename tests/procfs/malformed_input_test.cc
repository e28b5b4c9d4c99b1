// Every reader takes any bytes without crashing and without inventing records.
#include <gtest/gtest.h>

#include "procfs/diskstats.h"
#include "procfs/host_tree.h"
#include "procfs/meminfo.h"
#include "procfs/mounts.h"
#include "procfs/net_dev.h"
#include "procfs/proc_stat.h"

namespace vigil {
namespace {

std::vector<std::string> Garbage() {
  std::string nul("cpu0 1 2\0 3\nsda\0 1\n", 19);
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 131) & 0xff));
  return {
      "",
      " \n\t\n\n",
      nul,
      binary,
      std::string(100000, 'x'),
      "cpu99999999999999999999 1 2 3\ncpu18446744073709551615 1\ncpu65536 4 4\ncpu00 1\n",
      "cpu0 99999999999999999999999 1\nMemTotal: 99999999999999999999999 kB\n",
      "   8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n 8 x sdb 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n",
      "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n:\n: 1 1\n::::\n",
  };
}

TEST(MalformedInputTest, ReadersNeverCrash) {
  testing::LogCapture log;
  ManualClock clock;
  for (const auto& g : Garbage()) {
    ProcStat ps;
    ParseProcStat(g, ps);
    for (const auto& c : ps.Cpus) EXPECT_TRUE(c.Name.starts_with("cpu"));
    ParseMemInfo(g);
    Loadavg l;
    std::string err;
    ParseLoadAvg(g, l, err);

    testing::HostTree tree;
    for (const char* f : {"proc/diskstats", "proc/net/dev", "proc/mounts"}) tree.Write(f, g);
    DiskStatsReader disks(tree.Root().proc + "/diskstats");
    std::vector<DiskStats> ds;
    if (disks.ListDiskStats("5.10.0", clock, ds, err)) {
      for (const auto& d : ds) EXPECT_FALSE(d.Device.empty());
    }
    NetDevReader net(tree.Root());
    std::vector<NetIf> ifs;
    EXPECT_TRUE(net.NetIfs({}, clock, ifs, err));
    MountsReader mounts(tree.Root().proc + "/mounts");
    std::vector<MountLine> ml;
    EXPECT_TRUE(mounts.Read(ml, err));
  }
}

TEST(MalformedInputTest, OutOfRangeNumbersAreErrorsNotWraps) {
  ProcStat ps;
  ParseProcStat("cpu0 99999999999999999999999 1\n", ps);
  ASSERT_EQ(ps.Cpus.size(), 1u);
  EXPECT_EQ(ps.Cpus[0].Usage.User, 0u);
  EXPECT_EQ(ps.Cpus[0].Usage.Nice, 1u);
  EXPECT_EQ(ParseMemInfo("MemTotal: 99999999999999999999999 kB\n").MemTotal, 0u);
}

}  // namespace
}  // namespace vigil
