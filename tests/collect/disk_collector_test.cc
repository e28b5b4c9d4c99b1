/*
 * Feeds the disk collector successive versions of proc/diskstats under a clock moved by hand, and
 * checks the rates it derives from them. UpdateDiskStats keeps the last two readings of each
 * device with the time they were taken, and IOStatsMetrics turns the difference into eight samples
 * per device, after filtering by the configured lists. A test therefore samples, advances the
 * clock by at least a second and samples again before it asks for rates. The kernel release is
 * handed in as a function, because it decides how many columns a line must have.
 */
#include "collect/disk_collector.h"

#include <gtest/gtest.h>

#include "gauges/registry.h"
#include "procfs/host_tree.h"

namespace vigil {
namespace {

using namespace std::chrono_literals;
using test_support::HostTree;
using test_support::LogCapture;

// Counters left out of an initializer are 0, so {"sda", {1}} is a device with one read and nothing
// else.
struct Dev {
  std::string name;
  // reads, read merges, read sectors, read ms, writes, write merges, write sectors, write ms,
  // in progress, busy ms, weighted ms
  std::array<uint64_t, 11> c;
};

// Lines of a 5.x kernel: 20 columns.
std::string DiskText(const std::vector<Dev>& devs) {
  std::string s;
  int minor = 0;
  for (const auto& d : devs) {
    s += "   8 " + std::to_string(minor++ * 16) + " " + d.name;
    for (uint64_t v : d.c) s += " " + std::to_string(v);
    // Three leading columns, the eleven counters and these six make up the 20.
    s += " 0 0 0 0 0 0\n";
  }
  return s;
}

// Equal neighbours are folded into one entry, which works because the samples of a device follow
// each other. The order of the list is kept, so it is checked as well.
std::vector<std::string> Devices(const MetricList& l) {
  std::vector<std::string> out;
  for (const auto& m : l) {
    if (out.empty() || out.back() != m->tags()) out.push_back(m->tags());
  }
  return out;
}

class DiskCollectorTest : public ::testing::Test {
 protected:
  // All devices are admitted by default, so that tests of the history need no lists of their own.
  DiskCollectorTest() { UseLists({".*"}, {}); }

  void UseLists(std::vector<std::string> white, std::vector<std::string> black) {
    CollectorConfig c;
    DiskStatsConfig d;
    d.deviceName.whitelist = std::move(white);
    d.deviceName.blacklist = std::move(black);
    c.diskstats = d;
    test_support::UseCollectorConfig(c);
  }
  // The collector takes the time of a reading from clock_, so the clock has to be moved before the
  // call and not after it.
  void Sample(const std::vector<Dev>& devs) {
    tree_.Write("proc/diskstats", DiskText(devs));
    ASSERT_TRUE(disk_.UpdateDiskStats());
  }
  std::vector<std::string> Kept() const {
    std::vector<std::string> out;
    for (const auto& [name, pair] : disk_.GetDiskStats()) out.push_back(name);
    return out;
  }

  HostTree tree_;
  ManualClock clock_;
  prometheus::Registry registry_;
  HostGauges gauges_{registry_};
  DiskCollector disk_{tree_.Root(), clock_, gauges_, [] { return std::string("5.10.0-21-amd64"); }};
};

TEST_F(DiskCollectorTest, ReportsPerSecondRatesOfTheLastSamplingInterval) {
  Sample({{"sda", {100, 10, 8000, 500, 200, 20, 9000, 700, 0, 5000, 9000}}});
  // The extra 3 ms tell two divisors apart. Rates divide by whole seconds, so 2048 sectors of 512
  // bytes give exactly 1048576. Utilisation divides by milliseconds: 400 busy of 1003 is 39.88,
  // sent as 39.9.
  clock_.Advance(1003ms);
  // 2,048 sectors read; 5 reads and 5 writes that waited 55 ms together.
  Sample({{"sda", {105, 13, 10048, 520, 205, 24, 9016, 735, 1, 5400, 9100}}});
  // The wait time is a whole-number division: 20 ms of reads and 35 ms of writes over 10 requests
  // give 5, not 5.5.
  auto r = disk_.IOStatsMetrics();
  ASSERT_TRUE(r.has_value());
  const std::vector<std::pair<std::string, double>> want = {
      {"sys.host.disk.io.read.bytes", 1048576.0},
      {"sys.host.disk.io.write.bytes", 8192},
      {"sys.host.disk.io.read.requests", 5},
      {"sys.host.disk.io.write.requests", 5},
      {"sys.host.disk.io.await", 5},
      {"sys.host.disk.io.rrqm.requests", 3},
      {"sys.host.disk.io.wrqm.requests", 4},
      {"sys.host.disk.io.util", 39.9},
  };
  ASSERT_EQ(r->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*r)[i]->metric(), want[i].first);
    EXPECT_EQ((*r)[i]->value(), want[i].second) << want[i].first;
    EXPECT_EQ((*r)[i]->tags(), "device=sda");
    EXPECT_EQ((*r)[i]->metrictype(), "gauge");
  }
  EXPECT_DOUBLE_EQ(gauges_.disk_io_read_requests.With("sda").Value(), 5);
  EXPECT_DOUBLE_EQ(gauges_.disk_io_write_requests.With("sda").Value(), 5);
  // The gauge holds the utilisation before it is rounded for the sample.
  EXPECT_DOUBLE_EQ(gauges_.disk_io_util.With("sda").Value(), 400.0 / 1003 * 100);
  EXPECT_DOUBLE_EQ(gauges_.disk_io_read_bytes.With("sda").Value(), 1048576);
  EXPECT_NE(RenderText(registry_).find("sys_host_disk_io_Write_bytes{device=\"sda\"} 8192"), std::string::npos);
}

TEST_F(DiskCollectorTest, IntervalsShorterThanASecondGiveNothing) {
  // The readings fall 500 and 1499 ms after the start of the clock. That is enough for the second
  // to be shifted in, yet 999 ms is short of the full second that a rate needs.
  clock_.Advance(500ms);
  Sample({{"sda", {100, 0, 8000, 500, 0, 0, 0, 0, 0, 500, 500}}});
  clock_.Advance(999ms);
  Sample({{"sda", {105, 0, 10048, 520, 0, 0, 0, 0, 0, 600, 600}}});
  EXPECT_EQ(disk_.GetDiskStats().at("sda")[1]->ReadRequests, 100u);  // both readings kept
  EXPECT_FALSE(disk_.IOStatsMetrics().has_value());
}

TEST_F(DiskCollectorTest, UtilisationIsCappedAt100) {
  Sample({{"sda", {1, 0, 0, 0, 0, 0, 0, 0, 0, 1000, 0}}});
  clock_.Advance(1000ms);
  // 1200 busy milliseconds within 1000 would be 120 percent.
  Sample({{"sda", {2, 0, 0, 0, 0, 0, 0, 0, 0, 2200, 0}}});
  auto r = disk_.IOStatsMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->back()->metric(), "sys.host.disk.io.util");
  EXPECT_EQ(r->back()->value(), 100);
}

TEST_F(DiskCollectorTest, FiltersDevicesByTheWhiteAndBlackLists) {
  // Both readings are taken once, before the loop. The lists are applied when the samples are made
  // and not when the file is read, so changing them needs no new reading.
  const std::vector<Dev> t0 = {{"sda", {1}}, {"sdb", {1}}, {"nvme0n1", {1}}, {"dm-0", {1}}, {"loop0", {1}}};
  const std::vector<Dev> t1 = {{"sda", {2}}, {"sdb", {2}}, {"nvme0n1", {2}}, {"dm-0", {2}}, {"loop0", {2}}};
  Sample(t0);
  clock_.Advance(1s);
  Sample(t1);
  struct Case {
    std::vector<std::string> white, black;
    std::optional<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {{"^sd", "^nvme"}, {"^sda$"}, std::vector<std::string>{"device=nvme0n1", "device=sdb"}},
      {{"^sd", "^nvme"}, {}, std::vector<std::string>{"device=nvme0n1", "device=sda", "device=sdb"}},
      {{"0"}, {"^dm"}, std::vector<std::string>{"device=loop0", "device=nvme0n1"}},
      {{}, {}, std::nullopt},
      {{"^sd"}, {"."}, std::nullopt},
  };
  for (const auto& c : cases) {
    UseLists(c.white, c.black);
    auto r = disk_.IOStatsMetrics();
    // The assertion has to come first: *c.want may be read only when a list is expected.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << ::testing::PrintToString(c.white);
    if (r) {
      EXPECT_EQ(Devices(*r), *c.want);
    }
  }
}

TEST_F(DiskCollectorTest, AnInvalidPatternIsReportedOnceAndMatchesNothing) {
  LogCapture log;
  // Each list has a pattern that does not compile. The valid "^sd" beside the first still admits
  // sda, and the broken black list entry removes nothing.
  UseLists({"([", "^sd"}, {"(?P<"});
  Sample({{"sda", {1}}, {"vda", {1}}});
  clock_.Advance(1s);
  Sample({{"sda", {2}}, {"vda", {2}}});
  // Several calls under one configuration, because a message repeated at every collection would
  // show only from the second call on.
  for (int i = 0; i < 3; ++i) {
    auto r = disk_.IOStatsMetrics();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Devices(*r), std::vector<std::string>{"device=sda"});
  }
  std::string text = test_support::LogText(log);
  EXPECT_EQ(test_support::CountOf(text, "[funcs][CheckRegexpList] regexp ([ does not compile"), 1u) << text;
  EXPECT_EQ(test_support::CountOf(text, "[funcs][CheckRegexpList] regexp (?P< does not compile"), 1u) << text;
  // A new configuration is compiled again.
  UseLists({"(["}, {});
  // The broken pattern is now the only one in the white list. No device matches, so there is no
  // result.
  EXPECT_FALSE(disk_.IOStatsMetrics().has_value());
  EXPECT_EQ(test_support::CountOf(test_support::LogText(log), "[funcs][CheckRegexpList] regexp ([ does not compile"),
            2u);
}

TEST_F(DiskCollectorTest, DevicesLeaveTheMapOnlyWhenTheirNumberChanges) {
  Sample({{"sda", {1}}, {"sdb", {1}}});
  clock_.Advance(1s);
  // sdb vanishes and sdc shows up in the same second: the count is unchanged.
  Sample({{"sda", {2}}, {"sdc", {1}}});
  // The number of devices read is compared with the size of the map before new ones are added. Two
  // read and two kept means no cleaning, after which sdc makes it three.
  EXPECT_EQ(Kept(), (std::vector<std::string>{"sda", "sdb", "sdc"}));
  clock_.Advance(1s);
  Sample({{"sda", {3}}, {"sdc", {2}}});
  // Now two devices were read and three are kept, so those absent from the reading are dropped.
  // The history of sda and sdc survives the cleaning.
  EXPECT_EQ(Kept(), (std::vector<std::string>{"sda", "sdc"}));
  auto pairs = disk_.GetDiskStats();
  EXPECT_EQ(pairs.at("sda")[0]->ReadRequests, 3u);
  EXPECT_EQ(pairs.at("sda")[1]->ReadRequests, 2u);
  EXPECT_EQ(pairs.at("sdc")[1]->ReadRequests, 1u);
}

TEST_F(DiskCollectorTest, ASecondReadingInTheSameSecondIsNotShiftedIn) {
  Sample({{"sda", {1}}});
  clock_.Advance(1s);
  Sample({{"sda", {2}}});
  clock_.Advance(300ms);
  // This reading comes 300 ms after the last one and is dropped whole. It neither moves the older
  // readings along nor replaces the newest, so index 0 still shows 2.
  Sample({{"sda", {3}}});
  auto pairs = disk_.GetDiskStats();
  EXPECT_EQ(pairs.at("sda")[0]->ReadRequests, 2u);
  EXPECT_EQ(pairs.at("sda")[1]->ReadRequests, 1u);
}

TEST_F(DiskCollectorTest, ADeviceWhoseCountersWentBackwardsIsSkipped) {
  LogCapture log;
  Sample({{"sda", {100, 0, 5000}}, {"sdb", {100, 0, 5000}}});
  clock_.Advance(1s);
  // sda was replaced by a new disk of the same name.
  Sample({{"sda", {3, 0, 16}}, {"sdb", {101, 0, 5008}}});
  auto r = disk_.IOStatsMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Devices(*r), std::vector<std::string>{"device=sdb"});
  EXPECT_NE(test_support::LogText(log).find("[WARN][funcs][IOStatsMetrics] counters of sda went backwards, skipped"),
            std::string::npos);
}

TEST_F(DiskCollectorTest, AFailedReadingLeavesTheMapUnchanged) {
  LogCapture log;
  Sample({{"sda", {1}}});
  tree_.Remove("proc/diskstats");
  // With the clock moved on a full second, the unchanged map is due to the failed reading and not
  // to the rule for readings within one second.
  clock_.Advance(1s);
  EXPECT_FALSE(disk_.UpdateDiskStats());
  EXPECT_EQ(Kept(), std::vector<std::string>{"sda"});
  EXPECT_NE(test_support::LogText(log).find("[ERROR][func][UpdateDiskStats] collect disk stats failed: " + tree_.Dir() +
                                            "/proc/diskstats not exists"),
            std::string::npos);
}

TEST(DiskCollectorReleaseTest, UsesTheReleaseRecordedAtStartUp) {
  HostTree tree;
  tree.Write("proc/diskstats", "   8 0 sda 1 0 0 0 0 0 0 0 0 0 0\n");  // 14 columns
  ManualClock clock;
  prometheus::Registry registry;
  HostGauges gauges(registry);
  std::string release = "5.10.0";
  // The function refers to the local variable, so the change made further down reaches the
  // collector. It has to ask for the release at each update and not just when it is built.
  DiskCollector disk(tree.Root(), clock, gauges, [&] { return release; });
  ASSERT_TRUE(disk.UpdateDiskStats());
  // A line of 14 columns does not fit release 5.10.0 and is passed over. The update itself still
  // succeeds, with an empty map.
  EXPECT_TRUE(disk.GetDiskStats().empty());
  release = "3.10.0-1160.el7.x86_64";
  ASSERT_TRUE(disk.UpdateDiskStats());
  // The same file is accepted once the release is a 3.10 one.
  EXPECT_EQ(disk.GetDiskStats().size(), 1u);
}

}  // namespace
}  // namespace vigil
