/*
 * Checks how SetCGroupSwitch turns a kernel release and the limit configuration into the CPU and
 * memory switches. The results are kept in process-wide state read back through ReleaseVersion,
 * CGroupCpuSwitch and CGroupMemSwitch, so each test sets the configuration and calls
 * SetCGroupSwitch before reading them.
 */
#include "limits/cgroup_switch.h"
#include "config/runtime_config.h"

#include <gtest/gtest.h>

#include "procfs/host_tree.h"

namespace vigil {
namespace {

// Replaces the process's configuration with a new one, so settings from an earlier case do not
// linger.
void UseLimits(bool cpu_disable, bool memory_disable) {
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->limit.cpu_disable = cpu_disable;
  cfg->limit.memory_disable = memory_disable;
  ProcessConfig().Reset(cfg);
}

// Stands in for uname: reports success with `r`, which the closure keeps as its own copy, and
// leaves the error text untouched.
UnameRelease Release(std::string r) {
  return [r](std::string& out, std::string&) {
    out = r;
    return true;
  };
}

TEST(SetCGroupSwitchTest, RecordsTheReleaseAndDecidesTheSwitches) {
  struct Case {
    std::string release;
    bool cpu_disable, memory_disable;
    bool cpu, mem;
    std::string line;
  };
  // A switch is on when its limit is not disabled and the release is new enough. The 3.10.0 case
  // is still reported as "on" with both limits disabled, because that line reflects the release
  // alone; 2.6.32 turns both off though neither is disabled.
  const Case cases[] = {
      {"5.10.0-21-amd64", false, false, true, true, "cgroup is on, release version: 5.10.0-21-amd64"},
      {"4.18.0-305.el8.x86_64", true, false, false, true, "cgroup is on, release version: 4.18.0-305.el8.x86_64"},
      {"3.10.0", true, true, false, false, "cgroup is on, release version: 3.10.0"},
      {"2.6.32-754.el6.x86_64", false, false, false, false, "cgroup is off, release version: 2.6.32-754.el6.x86_64"},
  };
  for (const auto& c : cases) {
    UseLimits(c.cpu_disable, c.memory_disable);
    ::testing::internal::CaptureStderr();
    SetCGroupSwitch(Config()->limit, Release(c.release));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReleaseVersion(), c.release);
    EXPECT_EQ(CGroupCpuSwitch(), c.cpu) << c.release;
    EXPECT_EQ(CGroupMemSwitch(), c.mem) << c.release;
    EXPECT_NE(err.find("[cgroup][SetCGroupSwitch] " + c.line + "\n"), std::string::npos) << err;
  }
}

TEST(SetCGroupSwitchTest, AFailedUnameLeavesTheReleaseEmpty) {
  test_support::LogCapture log;
  UseLimits(false, true);
  // Records a release first, so that the empty one below shows the failed call cleared it.
  SetCGroupSwitch(Config()->limit, Release("5.10.0"));
  SetCGroupSwitch(Config()->limit, [](std::string&, std::string& err) {
    err = "operation not permitted";
    return false;
  });
  EXPECT_EQ(ReleaseVersion(), "");
  // The failure does not turn the limits off: the switches are as configured, CPU on and memory
  // off.
  EXPECT_TRUE(CGroupCpuSwitch());
  EXPECT_FALSE(CGroupMemSwitch());
  EXPECT_NE(test_support::LogText(log).find(
                "[ERROR][cgroup][SetCGroupSwitch] Get uname info error: operation not permitted\n"),
            std::string::npos);
}

TEST(SetCGroupSwitchTest, TheSystemReleaseIsTheKernelsOwn) {
  UseLimits(false, false);
  ::testing::internal::CaptureStderr();
  // Without a second argument the release comes from the running system, so only its general form
  // can be checked.
  SetCGroupSwitch(Config()->limit);
  ::testing::internal::GetCapturedStderr();
  std::string release = ReleaseVersion();
  EXPECT_FALSE(release.empty());
  EXPECT_NE(release.find('.'), std::string::npos);
}

}  // namespace
}  // namespace vigil
