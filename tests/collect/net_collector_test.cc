/*
 * Checks the per-interface network samples, which are computed from two successive readings of
 * /proc/net/dev. A test describes the counters as If values, and Sample writes them to the host
 * tree and makes the collector take a reading. The test then moves a manual clock forward, samples
 * again and asks NetMetrics for the figures between the two readings. The elapsed time comes from
 * that clock alone, so it has to be advanced between the samples and not after them. Link shares
 * also need the interface's speed file under /sys/class/net.
 */
#include "collect/net_collector.h"

#include <gtest/gtest.h>

#include "procfs/host_tree.h"

namespace vigil {
namespace {

using namespace std::chrono_literals;
using test_support::HostTree;
using test_support::LogCapture;

// Counters are running totals, not amounts per interval, so a test states the full value at each
// reading and the difference is what counts.
struct If {
  std::string name;
  int64_t in_bytes, in_packets, in_errors, in_dropped;
  int64_t out_bytes, out_packets, out_errors, out_dropped;
};

// Two heading lines, then one line per interface with eight receive and eight transmit columns.
// Only the first four of each half are filled from If. The zeros keep the transmit columns in
// their place.
std::string DevText(const std::vector<If>& ifs) {
  std::string s =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  for (const auto& i : ifs) {
    s += i.name + ": " + std::to_string(i.in_bytes) + " " + std::to_string(i.in_packets) + " " +
         std::to_string(i.in_errors) + " " + std::to_string(i.in_dropped) + " 0 0 0 0 " + std::to_string(i.out_bytes) +
         " " + std::to_string(i.out_packets) + " " + std::to_string(i.out_errors) + " " +
         std::to_string(i.out_dropped) + " 0 0 0 0\n";
  }
  return s;
}

class NetCollectorTest : public ::testing::Test {
 protected:
  // The collector configuration is set outside the fixture. Without this reset, the prefixes
  // chosen by one test would filter the interfaces of the tests that run after it.
  void SetUp() override { test_support::UseCollectorConfig({}); }
  // Takes one reading at the clock's current time. A failed ASSERT in here leaves only this
  // helper, and the calling test goes on.
  void Sample(const std::vector<If>& ifs) {
    tree_.Write("proc/net/dev", DevText(ifs));
    ASSERT_TRUE(net_.UpdateIfStats());
  }
  // Samples of one interface, by metric name.
  static std::vector<std::pair<std::string, double>> Of(const MetricList& l, const std::string& iface) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& m : l) {
      // The whole tag is compared, so asking for eth1 does not pick up an eth10.
      if (m->tags() == "iface=" + iface) out.emplace_back(m->metric(), m->value());
    }
    return out;
  }

  // net_ is declared last because it is built from the tree, the clock and the gauges. Tests move
  // time on through clock_, and net_ sees it.
  HostTree tree_;
  ManualClock clock_;
  prometheus::Registry registry_;
  HostGauges gauges_{registry_};
  NetCollector net_{tree_.Root(), clock_, gauges_};
};

// Bytes, packets and errors are sent per second, while the drops are sent as the count over the
// interval. Of the percentages, link shares are rounded to one decimal and drop shares are cut to
// whole numbers.
TEST_F(NetCollectorTest, ReportsRatesLinkSharesAndDropsOverTheInterval) {
  // The speed is in Mbit/s, so this is 1 Gbit/s. eth1 gets no speed file on purpose.
  tree_.Write("sys/class/net/eth0/speed", "1000\n");
  Sample({{"eth0", 5000, 1000, 0, 0, 7000, 1000, 0, 0}, {"eth1", 0, 1000, 0, 0, 0, 1000, 0, 0}});
  clock_.Advance(60s);
  // 120,000,000 bytes in; 7 of 1,000 received packets dropped on eth0 and 15 on eth1.
  Sample({{"eth0", 5000 + 120'000'000, 2000, 60, 7, 7000 + 6'000'000, 1600, 0, 3},
          {"eth1", 0, 2000, 0, 15, 0, 1000, 0, 0}});
  // For eth0, 120,000,000 bytes in 60 s are 2,000,000 per second, or 16,000,000 bits, which is
  // 1.6% of the link. 1000 packets in 60 s round to 16.7. Outbound, 3 drops in 600 packets are
  // 0.5% and are cut to 0.
  auto r = net_.NetMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Of(*r, "eth0"), (std::vector<std::pair<std::string, double>>{
                                {"sys.host.net.in.bytes", 2000000.0},
                                {"sys.host.net.out.bytes", 100000.0},
                                {"sys.host.net.in.packets", 16.7},
                                {"sys.host.net.out.packets", 10.0},
                                {"sys.host.net.in.errors", 1.0},
                                {"sys.host.net.out.errors", 0},
                                {"sys.host.net.in.dropped", 7},
                                {"sys.host.net.out.dropped", 3},
                                {"sys.host.net.in.percent", 1.6},
                                {"sys.host.net.out.percent", 0.1},       // 800,000 bits of 1 Gbit/s = 0.08
                                {"sys.host.net.in.dropped.percent", 0},  // 700 / 1000 truncates
                                {"sys.host.net.out.dropped.percent", 0},
                            }));
  auto eth1 = Of(*r, "eth1");
  ASSERT_EQ(eth1.size(), 12u);
  // The indices follow the order listed for eth0 above. An unknown speed gives a share of 0, and
  // the sample is still sent.
  EXPECT_EQ(eth1[8], std::make_pair(std::string("sys.host.net.in.percent"), 0.0));  // no speed file
  // 15 drops in 1000 packets are 1.5%, cut to 1.
  EXPECT_EQ(eth1[10], std::make_pair(std::string("sys.host.net.in.dropped.percent"), 1.0));
  EXPECT_EQ(eth1[11], std::make_pair(std::string("sys.host.net.out.dropped.percent"), 0.0));  // no packets out
  for (const auto& m : *r) EXPECT_EQ(m->metrictype(), "gauge");

  EXPECT_DOUBLE_EQ(gauges_.net_in_bytes.With("eth0").Value(), 2000000);
  EXPECT_DOUBLE_EQ(gauges_.net_out_bytes.With("eth0").Value(), 100000);
  EXPECT_DOUBLE_EQ(gauges_.net_in_percent.With("eth0").Value(), 1.6);
  // The gauge keeps 0.08 where the sample was rounded to 0.1.
  EXPECT_DOUBLE_EQ(gauges_.net_out_percent.With("eth0").Value(), 0.08);
}

// A single reading has nothing to be compared with. eth1 first appears in the second reading, so
// it is left out while eth0 already gets its full set.
TEST_F(NetCollectorTest, NothingUntilAnInterfaceHasTwoReadings) {
  EXPECT_FALSE(net_.NetMetrics().has_value());
  Sample({{"eth0", 1, 1, 0, 0, 1, 1, 0, 0}});
  EXPECT_FALSE(net_.NetMetrics().has_value());
  clock_.Advance(10s);
  Sample({{"eth0", 1, 1, 0, 0, 1, 1, 0, 0}, {"eth1", 1, 1, 0, 0, 1, 1, 0, 0}});
  auto r = net_.NetMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Of(*r, "eth0").size(), 12u);
  EXPECT_TRUE(Of(*r, "eth1").empty());
}

// The match is on "vent" inside the name, not at its start. The two link shares are left out,
// which takes the 12 samples down to 10.
TEST_F(NetCollectorTest, InterfacesNamedWithVentSendNoLinkShares) {
  // With a speed file in place, an unknown link speed cannot be the cause of the missing shares.
  tree_.Write("sys/class/net/tapvent0/speed", "1000\n");
  Sample({{"tapvent0", 0, 1, 0, 0, 0, 1, 0, 0}});
  clock_.Advance(10s);
  Sample({{"tapvent0", 100000, 11, 0, 0, 0, 11, 0, 0}});
  auto r = net_.NetMetrics();
  ASSERT_TRUE(r.has_value());
  auto s = Of(*r, "tapvent0");
  ASSERT_EQ(s.size(), 10u);
  for (const auto& [metric, v] : s) {
    EXPECT_NE(metric, "sys.host.net.in.percent");
    EXPECT_NE(metric, "sys.host.net.out.percent");
  }
  // The gauges still get the link shares.
  EXPECT_DOUBLE_EQ(gauges_.net_in_percent.With("tapvent0").Value(), 10000.0 * 8 * 100 / 1e9);
}

TEST_F(NetCollectorTest, ReadsOnlyTheConfiguredPrefixes) {
  CollectorConfig c;
  c.ifaceprefix = {"eth", "bond"};
  test_support::UseCollectorConfig(c);
  const std::vector<If> ifs = {{"eth0", 1, 1, 0, 0, 1, 1, 0, 0},
                               {"bond0", 1, 1, 0, 0, 1, 1, 0, 0},
                               {"lo", 1, 1, 0, 0, 1, 1, 0, 0},
                               {"docker0", 1, 1, 0, 0, 1, 1, 0, 0}};
  Sample(ifs);
  std::vector<std::string> names;
  // The names come out sorted, bond0 before eth0, although the file lists them the other way
  // round. One reading is enough for an interface to have an entry here.
  for (const auto& [name, pair] : net_.GetIfStats()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"bond0", "eth0"}));
}

// A total below the previous one would give a negative rate, so the whole interface is left out
// for that interval with a warning, and the other interfaces are not affected.
TEST_F(NetCollectorTest, CountersThatWentBackwardsAreSkippedForOneInterval) {
  LogCapture log;
  Sample({{"eth0", 1000, 100, 0, 0, 1000, 100, 0, 0}, {"eth1", 1000, 100, 0, 0, 1000, 100, 0, 0}});
  clock_.Advance(10s);
  // eth0 was reset.
  Sample({{"eth0", 10, 1, 0, 0, 10, 1, 0, 0}, {"eth1", 2000, 200, 0, 0, 2000, 200, 0, 0}});
  auto r = net_.NetMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(Of(*r, "eth0").empty());
  EXPECT_EQ(Of(*r, "eth1").size(), 12u);
  EXPECT_NE(test_support::LogText(log).find("[WARN][funcs][NetMetrics] counters of eth0 went backwards, skipped"),
            std::string::npos);
  clock_.Advance(10s);
  // The reading taken after the reset is the new base: (1010 - 10) / 10 s = 100 bytes per second.
  // eth1 stands still here.
  Sample({{"eth0", 1010, 11, 0, 0, 10, 1, 0, 0}, {"eth1", 2000, 200, 0, 0, 2000, 200, 0, 0}});
  EXPECT_EQ(Of(*net_.NetMetrics(), "eth0")[0].second, 100.0);
}

// The counters did grow, so the missing list is due to the 900 ms alone.
TEST_F(NetCollectorTest, ReadingsLessThanASecondApartGiveNoRate) {
  Sample({{"eth0", 1000, 100, 0, 0, 1000, 100, 0, 0}});
  clock_.Advance(900ms);
  Sample({{"eth0", 2000, 200, 0, 0, 2000, 200, 0, 0}});
  EXPECT_FALSE(net_.NetMetrics().has_value());
}

// A failed reading must not push out the older half of a pair. The two good readings stay, and the
// rate is still (2000 - 1000) / 10 s = 100.
TEST_F(NetCollectorTest, AFailedReadingKeepsEveryPair) {
  LogCapture log;
  Sample({{"eth0", 1000, 100, 0, 0, 1000, 100, 0, 0}});
  clock_.Advance(10s);
  Sample({{"eth0", 2000, 200, 0, 0, 2000, 200, 0, 0}});
  tree_.Remove("proc/net/dev");
  EXPECT_FALSE(net_.UpdateIfStats());
  EXPECT_EQ(Of(*net_.NetMetrics(), "eth0")[0].second, 100.0);
  EXPECT_NE(test_support::LogText(log).find("[ERROR][funcs][UpdateIfStats] collect iface stats failed: open "),
            std::string::npos);
}

}  // namespace
}  // namespace vigil
