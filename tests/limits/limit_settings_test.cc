/*
 * Covers the step from configuration to numbers: CurrentLimitSettings joins the recorded switches
 * with the configured values, and CpuQuotaMicros and MemoryLimitBytes convert those values into
 * what the group files take. The switches are process-wide, so SetCGroupSwitch has to run before
 * the settings are read.
 */
#include "limits/limit_settings.h"
#include "config/runtime_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "config/global_config.h"
#include "limits/cgroup_switch.h"

namespace vigil {
namespace {

UnameRelease FixedRelease(std::string r) {
  return [r](std::string& out, std::string&) {
    out = r;
    return true;
  };
}

TEST(LimitSettingsTest, TakesTheSwitchesAndTheConfiguredValues) {
  struct Case {
    std::string release;
    bool cpu_disable, memory_disable;
    bool cpu_on, mem_on;
  };
  // The last release is too old, so both switches are off although the configuration disables
  // neither.
  const Case cases[] = {
      {"5.10.0-21-amd64", true, false, false, true},
      {"5.10.0-21-amd64", false, true, true, false},
      {"2.6.32-754.el6.x86_64", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto cfg = std::make_shared<GlobalConfig>();
    cfg->limit =
        LimitConfig{.cpu_disable = c.cpu_disable, .memory_disable = c.memory_disable, .cpu = 35.7, .memory = 200};
    ProcessConfig().Reset(cfg);
    ::testing::internal::CaptureStderr();
    SetCGroupSwitch(Config()->limit, FixedRelease(c.release));
    ::testing::internal::GetCapturedStderr();
    const LimitSettings s = CurrentLimitSettings(Config()->limit);
    EXPECT_EQ(s.cpu_on, c.cpu_on) << c.release;
    EXPECT_EQ(s.mem_on, c.mem_on) << c.release;
    // The values are passed on unrounded and even when their limit is off; rounding is left to the
    // conversion.
    EXPECT_EQ(s.cpu, 35.7);
    EXPECT_EQ(s.memory, 200);
  }
}

// One percent is 1000 microseconds and fractions of a percent are dropped: 35.7 gives 35000.
// Anything below one percent, and NaN, gives 1000. Huge values stop at the largest multiple of
// 1000 that fits.
TEST(LimitSettingsTest, QuotaAndMemoryHaveAFloorAndNoOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    double cpu;
    int64_t quota;
  } quotas[] = {
      {20, 20000},
      {35.7, 35000},
      {0.5, 1000},
      {0, 1000},
      {-3, 1000},
      {std::nan(""), 1000},
      {150, 150000},
      {1e300, kMax / 1000 * 1000},
      {std::numeric_limits<double>::infinity(), kMax / 1000 * 1000},
  };
  for (const auto& q : quotas) EXPECT_EQ(CpuQuotaMicros(q.cpu), q.quota) << q.cpu;

  // Sizes are in MiB with a floor of one. The largest input is cut to 8796093022207 MiB, so that
  // the multiplication stays within int64_t.
  const struct {
    int64_t memory;
    int64_t bytes;
  } sizes[] = {{100, 104857600}, {0, 1048576}, {-1, 1048576}, {kMax, kMax / 1048576 * 1048576}};
  for (const auto& m : sizes) EXPECT_EQ(MemoryLimitBytes(m.memory), m.bytes) << m.memory;
}

}  // namespace
}  // namespace vigil
