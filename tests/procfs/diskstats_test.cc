/*
 * Feeds recorded or handwritten diskstats files to the reader together with a kernel release given
 * as text, so a case can pair one kernel's file with another's release. The release decides how
 * many columns a line must have. A line that does not fit, or a release that cannot be parsed,
 * costs devices but not the reading: the call returns true with a shorter or empty list, and the
 * reason goes to the log. A missing file or a malformed counter makes the call return false with
 * the reason in err.
 */
#include "procfs/diskstats.h"

#include <gtest/gtest.h>

#include "procfs/host_tree.h"

namespace vigil {
namespace {

using test_support::Fixture;
using test_support::LogCapture;

// Keeps the order of the reading and any duplicates, so comparing the result with a list checks
// both.
std::vector<std::string> Devices(const std::vector<DiskStats>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.Device);
  return out;
}

// Each tree holds the diskstats of a kernel of that version: 14, 18 and 20 columns.
TEST(DiskStatsTest, AcceptsOnlyLinesWhoseColumnCountFitsTheKernel) {
  const std::vector<std::string> v310 = {"sda", "sda1", "sda2", "dm-0", "dm-1"};
  const std::vector<std::string> v418 = {"nvme0n1", "nvme0n1p1", "nvme0n1p2", "sda", "dm-0"};
  const std::vector<std::string> v510 = {"loop0", "sda", "sda1", "sdb", "nvme0n1", "dm-0"};
  struct Case {
    std::string release;
    std::string tree;
    std::vector<std::string> want;
  };
  // The first seven rows sit on and around the two steps: 4.17 still has 14 columns, 4.18 has 18,
  // 5.4 keeps 18, 5.5 has 20. The last five pair a release with a foreign file, and a line with
  // too many columns is dropped just like one with too few.
  const Case cases[] = {
      {"3.10.0-1160.el7.x86_64", "kernel-3.10", v310},
      {"4.17.19", "kernel-3.10", v310},
      {"4.18.0-305.el8.x86_64", "kernel-4.18", v418},
      {"5.4.0-150-generic", "kernel-4.18", v418},
      {"5.5.0", "kernel-5.10", v510},
      {"5.10.0-21-amd64", "kernel-5.10", v510},
      {"6.18.44", "kernel-5.10", v510},
      {"5.10.0-21-amd64", "kernel-3.10", {}},
      {"5.10.0-21-amd64", "kernel-4.18", {}},
      {"4.18.0-305.el8.x86_64", "kernel-5.10", {}},
      {"4.18.0-305.el8.x86_64", "kernel-3.10", {}},
      {"3.10.0-1160.el7.x86_64", "kernel-5.10", {}},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    DiskStatsReader reader(Fixture(c.tree + "/proc/diskstats"));
    std::vector<DiskStats> ds;
    std::string err;
    ASSERT_TRUE(reader.ListDiskStats(c.release, clock, ds, err)) << err;
    EXPECT_EQ(Devices(ds), c.want) << c.release << " on " << c.tree;
  }
}

TEST(DiskStatsTest, LogsEachLineThatDoesNotFit) {
  LogCapture log;
  ManualClock clock;
  DiskStatsReader reader(Fixture("kernel-3.10/proc/diskstats"));
  std::vector<DiskStats> ds;
  std::string err;
  // The release arrives whole but is compared and logged as major and minor only, hence "5.10" in
  // the expected line; size is the column count of the refused line.
  ASSERT_TRUE(reader.ListDiskStats("5.10.0-21-amd64", clock, ds, err));
  std::string text = test_support::LogText(log);
  // Five devices were read at least once; the never-read ram and loop lines are skipped first.
  EXPECT_EQ(test_support::CountOf(text,
                                  "[ERROR][util][KernelVersion][Compare] compare kernel version got false, "
                                  "version: 5.10, size: 14"),
            5u)
      << text;
}

TEST(DiskStatsTest, AnUnparsableReleaseReadsNoDevice) {
  struct Case {
    std::string release;
    size_t split_errors;
  };
  // The release is examined again for each of the six devices in this tree. "" and "5" have no
  // dot, so the split fails six times. "x.10" and "5." do split in two and fail later, when a
  // piece is parsed as a number, so the split message is absent.
  const Case cases[] = {{"", 6}, {"5", 6}, {"x.10", 0}, {"5.", 0}};
  ManualClock clock;
  for (const auto& c : cases) {
    LogCapture log;
    DiskStatsReader reader(Fixture("kernel-5.10/proc/diskstats"));
    std::vector<DiskStats> ds;
    std::string err;
    ASSERT_TRUE(reader.ListDiskStats(c.release, clock, ds, err));
    EXPECT_TRUE(ds.empty()) << c.release;
    std::string want =
        "[ERROR][sys][CheckKernelRelease] InValid kernel version: " + c.release + ", Parse failed when split\n";
    EXPECT_EQ(test_support::CountOf(test_support::LogText(log), want), c.split_errors) << c.release;
  }
}

TEST(DiskStatsTest, GeneKernelVersion) {
  struct Case {
    std::string release;
    bool ok;
    int64_t major, minor;
    std::string err;
  };
  // Only the first two dot-separated pieces count: "5.10.0-21-amd64" gives 5 and 10, and "3.10" is
  // complete without a third. In "5.y-rc1" the whole piece "y-rc1" is taken as the minor version
  // and refused.
  const Case cases[] = {
      {"5.10.0-21-amd64", true, 5, 10, ""},
      {"4.18.0-305.el8.x86_64", true, 4, 18, ""},
      {"3.10", true, 3, 10, ""},
      {"", false, 0, 0, "InValid kernel version: "},
      {"5", false, 0, 0, "InValid kernel version: 5"},
      {"x.1", false, 0, 0, "parse major version: x failed, err: "},
      {"5.y-rc1", false, 0, 0, "parse minor version: y-rc1 failed, err: "},
  };
  for (const auto& c : cases) {
    KernelVersion kv;
    std::string err;
    EXPECT_EQ(GeneKernelVersion(c.release, kv, err), c.ok) << c.release;
    if (c.ok) {
      EXPECT_EQ(kv.Major, c.major);
      EXPECT_EQ(kv.Minor, c.minor);
    } else {
      // Only the start is compared, since the number parser's own text follows "err: ".
      EXPECT_TRUE(err.starts_with(c.err)) << err;
    }
  }
}

TEST(DiskStatsTest, ReadsTheCountersAndStampsOneTimeForTheWholeReading) {
  ManualClock clock;
  DiskStatsReader reader(Fixture("kernel-5.10/proc/diskstats"));
  std::vector<DiskStats> ds;
  std::string err;
  ASSERT_TRUE(reader.ListDiskStats("5.10.0-21-amd64", clock, ds, err)) << err;
  ASSERT_EQ(ds.size(), 6u);
  // Index 1, because loop0 is the first device in this tree.
  const DiskStats& sda = ds[1];
  EXPECT_EQ(sda.Major, 8);
  EXPECT_EQ(sda.Minor, 0);
  EXPECT_EQ(sda.ReadRequests, 412573u);
  EXPECT_EQ(sda.ReadMerged, 83109u);
  EXPECT_EQ(sda.ReadSectors, 29855110u);
  EXPECT_EQ(sda.MsecRead, 210481u);
  EXPECT_EQ(sda.WriteRequests, 5923381u);
  EXPECT_EQ(sda.WriteMerged, 4512770u);
  EXPECT_EQ(sda.WriteSectors, 221457016u);
  EXPECT_EQ(sda.MsecWrite, 6340418u);
  EXPECT_EQ(sda.IosInProgress, 0u);
  EXPECT_EQ(sda.MsecTotal, 3360408u);
  EXPECT_EQ(sda.MsecWeightedTotal, 6596931u);
  // Nothing advances the clock during the test, so Now() still gives the time of the reading.
  for (const auto& d : ds) EXPECT_EQ(d.TS, clock.Now());
}

TEST(DiskStatsTest, ACounterThatIsNotANumberFailsTheReading) {
  test_support::HostTree tree;
  // Both lines have 3 + 11 = 14 columns, which fits release 3.10.0, so sdb passes the column check
  // and its tenth counter reaches the number parser. The good sda line before it does not save the
  // reading.
  tree.Write("proc/diskstats",
             "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
             "   8      16 sdb 1 2 3 4 5 6 7 8 9 ten 11\n");
  ManualClock clock;
  DiskStatsReader reader(tree.Root().proc + "/diskstats");
  std::vector<DiskStats> ds;
  std::string err;
  EXPECT_FALSE(reader.ListDiskStats("3.10.0", clock, ds, err));
  EXPECT_EQ(err, "strconv.ParseUint: parsing \"ten\": invalid syntax");
}

TEST(DiskStatsTest, AMissingFileIsReportedAsNotExisting) {
  ManualClock clock;
  DiskStatsReader reader("/nonexistent/proc/diskstats");
  std::vector<DiskStats> ds;
  std::string err;
  EXPECT_FALSE(reader.ListDiskStats("5.10.0", clock, ds, err));
  EXPECT_EQ(err, "/nonexistent/proc/diskstats not exists");
}

}  // namespace
}  // namespace vigil
