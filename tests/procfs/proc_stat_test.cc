#include "procfs/proc_stat.h"

#include <gtest/gtest.h>

#include "procfs/host_tree.h"

namespace vigil {
namespace {

using test_support::Fixture;
using test_support::LogCapture;

TEST(ProcStatTest, ReadsEveryCpuLineAndTheCountersOfARealFile) {
  FileBuffer buf;
  ProcStat ps;
  std::string err;
  ASSERT_TRUE(CurrentProcStat(Fixture("kernel-5.10/proc/stat"), buf, ps, err)) << err;
  ASSERT_EQ(ps.Cpus.size(), 5u);
  EXPECT_EQ(ps.Cpus[0].Name, "cpu");
  EXPECT_EQ(ps.Cpus[4].Name, "cpu3");
  EXPECT_EQ(ps.Cpus[1].Usage.SoftIrq, 45023u);
  EXPECT_EQ(ps.Cpus[0].Usage.Total, 2255761u + 1307 + 661873 + 87235441 + 42145 + 71043);
  EXPECT_EQ(ps.Ctxt, 512203841u);
  EXPECT_EQ(ps.Processes, 1452201u);
  EXPECT_EQ(ps.ProcsRunning, 3u);
  EXPECT_EQ(ps.ProcsBlocked, 1u);
}

TEST(ProcStatTest, TotalLeavesOutGuestAndCountsGuestNice) {
  struct Case {
    std::string line;
    CpuUsage want;
  };
  const Case cases[] = {
      // guest (column 9) is already part of user; guest_nice (10) is not.
      {"cpu  10 0 10 80 0 0 0 0 5 3", {.User = 10, .System = 10, .Idle = 80, .Guest = 5, .Total = 103}},
      // An old kernel with eight columns.
      {"cpu0 1 2 3 4 5 6 7 8",
       {.User = 1, .Nice = 2, .System = 3, .Idle = 4, .Iowait = 5, .Irq = 6, .SoftIrq = 7, .Steal = 8, .Total = 36}},
      // A column that is not a number is left out; the others keep their places.
      {"cpu1 1 2 x 4", {.User = 1, .Nice = 2, .Idle = 4, .Total = 7}},
      // Columns after guest_nice count in the total.
      {"cpu2 1 0 0 0 0 0 0 0 100 2 7", {.User = 1, .Guest = 100, .Total = 10}},
  };
  for (const auto& c : cases) {
    ProcStat ps;
    ParseProcStat(c.line + "\n", ps);
    ASSERT_EQ(ps.Cpus.size(), 1u) << c.line;
    EXPECT_EQ(ps.Cpus[0].Usage, c.want) << c.line << " gives " << ps.Cpus[0].Usage.String();
  }
}

TEST(ProcStatTest, IgnoresOtherLinesShortLinesAndBadCounters) {
  LogCapture log;
  ProcStat ps;
  ParseProcStat(
      "cpu 1 1 1 1\n"
      "cpu\n"
      "intr 5 6 7\n"
      "ctxt\n"
      "processes abc\n"
      "cpufreq 9 9\n"
      "cpu7 1 -2 3\n",
      ps);
  ASSERT_EQ(ps.Cpus.size(), 3u);
  EXPECT_EQ(ps.Cpus[1].Name, "cpufreq");  // any name longer than "cp" that begins with cpu
  EXPECT_EQ(ps.Cpus[2].Usage.Total, 4u);
  EXPECT_EQ(ps.Processes, 0u);
  EXPECT_EQ(ps.Ctxt, 0u);
  EXPECT_NE(test_support::LogText(log).find(
                "[WARN][funcs][parseCpuFields] strconv.ParseUint failed: strconv.ParseUint: parsing \"-2\": "
                "invalid syntax"),
            std::string::npos);
}

TEST(ProcStatTest, ALaterLineOfTheSameNameReplacesTheEarlierOne) {
  ProcStat ps;
  ParseProcStat("cpu 1 1 1 1\ncpu0 1 0 0 0\ncpu1 2 0 0 0\ncpu0 5 0 0 0\n", ps);
  ASSERT_EQ(ps.Cpus.size(), 3u);
  EXPECT_EQ(ps.Find("cpu0")->User, 5u);
  // Storage is reused by the next parse, which may have fewer lines.
  ParseProcStat("cpu 2 2 2 2\n", ps);
  ASSERT_EQ(ps.Cpus.size(), 1u);
  EXPECT_EQ(ps.Cpus[0].Usage.Total, 8u);
  EXPECT_EQ(ps.Find("cpu0"), nullptr);
}

TEST(ProcStatTest, AMissingFileIsAnErrorAndLogged) {
  LogCapture log;
  FileBuffer buf;
  ProcStat ps;
  std::string err;
  EXPECT_FALSE(CurrentProcStat("/nonexistent/proc/stat", buf, ps, err));
  EXPECT_NE(err.find("/nonexistent/proc/stat"), std::string::npos);
  EXPECT_NE(test_support::LogText(log).find(
                "[ERROR][funcs][CurrentProcStat] read /proc/stat failed: open /nonexistent/proc/stat"),
            std::string::npos);
}

}  // namespace
}  // namespace vigil
