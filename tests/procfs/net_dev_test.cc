/*
 * Checks the reader of per-interface network counters, which joins two sources: the counter table
 * in proc/net/dev and one speed file per interface under sys/class/net. Lines are dropped for a
 * wrong shape, for an unwanted name or for having carried no packet. What remains keeps the order
 * of the table, which the index-based checks here rely on. A bad counter or speed costs only that
 * value, while a table that can't be opened fails the call.
 */
#include "procfs/net_dev.h"

#include <gtest/gtest.h>

#include "procfs/host_tree.h"

namespace vigil {
namespace {

std::vector<std::string> Names(const std::vector<NetIf>& ifs) {
  std::vector<std::string> out;
  for (const auto& i : ifs) out.push_back(i.Iface);
  return out;
}

TEST(NetDevTest, KeepsInterfacesByPrefixAndDropsThoseThatNeverCarriedAPacket) {
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  };
  // Matching starts at the first letter and respects case: "eth" does not take veth12, and "ETH"
  // takes nothing, which is still a success. An empty prefix list keeps all names.
  const Case cases[] = {
      {{"eth", "bond"}, {"eth0", "eth1", "bond0"}},
      {{}, {"lo", "eth0", "eth1", "bond0", "docker0", "veth12"}},
      {{"ETH"}, {}},
      {{"veth"}, {"veth12"}},
  };
  NetDevReader reader(HostRoot::Under(test_support::Fixture("kernel-5.10")));
  ManualClock clock;
  for (const auto& c : cases) {
    std::vector<NetIf> ifs;
    std::string err;
    ASSERT_TRUE(reader.NetIfs(c.prefixes, clock, ifs, err)) << err;
    EXPECT_EQ(Names(ifs), c.want) << ::testing::PrintToString(c.prefixes);
  }
}

TEST(NetDevTest, ReadsCountersTotalsSpeedAndTime) {
  NetDevReader reader(HostRoot::Under(test_support::Fixture("kernel-5.10")));
  ManualClock clock;
  std::vector<NetIf> ifs;
  std::string err;
  ASSERT_TRUE(reader.NetIfs({}, clock, ifs, err)) << err;
  ASSERT_EQ(ifs.size(), 6u);
  const NetIf& eth0 = ifs[1];
  EXPECT_EQ(eth0.InBytes, 9812334123);
  EXPECT_EQ(eth0.InPackages, 12033412);
  EXPECT_EQ(eth0.InDropped, 12);
  EXPECT_EQ(eth0.InMulticast, 10231);
  EXPECT_EQ(eth0.OutBytes, 4122331223);
  EXPECT_EQ(eth0.OutPackages, 8123312);
  // The sum is 13934665346, beyond 32 bits, so the totals need 64-bit fields.
  EXPECT_EQ(eth0.TotalBytes, 9812334123 + 4122331223);
  EXPECT_EQ(eth0.TotalPackages, 12033412 + 8123312);
  EXPECT_EQ(eth0.TotalDropped, 12);
  // The manual clock stands still unless advanced, so the stamp can be compared exactly.
  EXPECT_EQ(eth0.TS, clock.Now());
  // Speed files: 1000 Mbit/s; none for lo; -1 on a bridge.
  EXPECT_EQ(eth0.SpeedBits, 1'000'000'000);
  EXPECT_EQ(ifs[0].SpeedBits, 0);
  EXPECT_EQ(ifs[4].Iface, "docker0");
  EXPECT_EQ(ifs[4].SpeedBits, 0);
  // The file gives Mbit/s and the field holds bit/s, so a factor of 1000000 applies: 10000 becomes
  // 10000000000, again more than 32 bits hold.
  EXPECT_EQ(ifs[5].SpeedBits, 10'000'000'000);
}

TEST(NetDevTest, SkipsMalformedLinesAndCountsBadCountersAsZero) {
  test_support::HostTree tree;
  tree.Write("proc/net/dev",
             "Inter-|   Receive |  Transmit\n"
             " face |bytes packets|bytes packets\n"
             "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"        // 15 counters
             "  eth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n"  // 17 counters
             "  eth2: x 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
             "  eth3:1 0 0 0 0 0 0 0 1 00 0 0 0 0 0 0\n");  // "00" is not the text "0"
  // Text that is no number and a speed of 0 both end as 0, the same as having no speed file.
  tree.Write("sys/class/net/eth2/speed", "garbage\n");
  tree.Write("sys/class/net/eth3/speed", "0\n");
  NetDevReader reader(tree.Root());
  ManualClock clock;
  std::vector<NetIf> ifs;
  std::string err;
  ASSERT_TRUE(reader.NetIfs({}, clock, ifs, err)) << err;
  // eth0 and eth1 go because a line needs exactly 16 counters. eth3 stays: its received packets
  // are "0" but its sent packets are "00", and the idle test compares text, not values.
  ASSERT_EQ(Names(ifs), (std::vector<std::string>{"eth2", "eth3"}));
  // The "x" counts as 0 and still fills its column, so 2 remains the packet count and 16 the last
  // counter.
  EXPECT_EQ(ifs[0].InBytes, 0);
  EXPECT_EQ(ifs[0].InPackages, 2);
  EXPECT_EQ(ifs[0].OutCompressed, 16);
  EXPECT_EQ(ifs[0].SpeedBits, 0);
  EXPECT_EQ(ifs[1].SpeedBits, 0);
}

TEST(NetDevTest, AMissingFileIsAnError) {
  NetDevReader reader(HostRoot::Under("/nonexistent"));
  ManualClock clock;
  std::vector<NetIf> ifs;
  std::string err;
  EXPECT_FALSE(reader.NetIfs({}, clock, ifs, err));
  EXPECT_NE(err.find("/nonexistent/proc/net/dev"), std::string::npos);
}

}  // namespace
}  // namespace vigil
