/*
 * Checks how memory figures and load averages are read, from a recorded kernel file and from short
 * texts. Memory parsing is lenient: a line it can't use leaves its figure at 0. Load parsing is
 * strict: one bad field fails the whole call with a message. A file that can't be opened is an
 * error in either spirit, never a set of zeros.
 */
#include "procfs/meminfo.h"

#include <gtest/gtest.h>

#include "procfs/host_tree.h"

namespace vigil {
namespace {

TEST(MemInfoTest, ReadsTheWantedKeysOfARealFile) {
  Mem m;
  std::string err;
  ASSERT_TRUE(MemInfo(HostRoot::Under(test_support::Fixture("kernel-5.10")), m, err)) << err;
  EXPECT_EQ(m.MemTotal, 16000000u);
  EXPECT_EQ(m.MemFree, 1000000u);
  EXPECT_EQ(m.MemAvailable, 8000000u);
  EXPECT_EQ(m.Buffers, 500000u);
  EXPECT_EQ(m.Cached, 2000000u);  // "SwapCached:" is another key
  EXPECT_EQ(m.SwapTotal, 4000000u);
  EXPECT_EQ(m.SwapFree, 3000000u);
  // Computed, as the kernel prints no such key: SwapTotal 4000000 less SwapFree 3000000.
  EXPECT_EQ(m.SwapUsed, 1000000u);
}

TEST(MemInfoTest, OnlyKeyNumberUnitLinesCount) {
  // Only the Cached line has exactly a key, a number and a unit. A rejected line looks the same to
  // callers as an absent key: both give 0.
  Mem m = ParseMemInfo(
      "MemTotal:       16000000\n"     // no unit
      "MemFree:        12 kB extra\n"  // four fields
      "Buffers:        abc kB\n"       // not a number
      "Cached:         7 kB\n"
      "\n");
  EXPECT_EQ(m.MemTotal, 0u);
  EXPECT_EQ(m.MemFree, 0u);
  EXPECT_EQ(m.Buffers, 0u);
  EXPECT_EQ(m.Cached, 7u);
  EXPECT_EQ(m.MemAvailable, 0u);  // kernels before 3.14 do not print it
}

TEST(MemInfoTest, AMissingFileIsAnError) {
  Mem m;
  std::string err;
  EXPECT_FALSE(MemInfo(HostRoot::Under("/nonexistent"), m, err));
  EXPECT_NE(err.find("/nonexistent/proc/meminfo"), std::string::npos);
}

TEST(LoadAvgTest, ParsesTheFirstThreeFields) {
  struct Case {
    std::string text;
    bool ok;
    Loadavg want;
    std::string err;
  };
  const Case cases[] = {
      {"0.52 0.61 0.70 2/1523 884211\n", true, {0.52, 0.61, 0.70}, ""},
      {"  12.00 3 0.01\n", true, {12, 3, 0.01}, ""},
      {"0.52 0.61\n", false, {}, "invalid loadavg"},
      {"", false, {}, "invalid loadavg"},
      {"0.52 x 0.70 1/2 3", false, {}, "strconv.ParseFloat: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Loadavg l;
    std::string err;
    EXPECT_EQ(ParseLoadAvg(c.text, l, err), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(l.Avg1min, c.want.Avg1min);
      EXPECT_DOUBLE_EQ(l.Avg5min, c.want.Avg5min);
      EXPECT_DOUBLE_EQ(l.Avg15min, c.want.Avg15min);
    } else {
      // Only a part of the message is compared, so text around it may change.
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace vigil
