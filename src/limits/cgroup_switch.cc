/*
 * Turns the configuration's disable flags into process-wide switches and stores the kernel
 * release, for other code to read through the getters. Both switches read false until
 * SetCGroupSwitch has run; if uname fails they keep their configured values.
 */
#include "limits/cgroup_switch.h"

#include <atomic>

#include "config/global_config.h"
#include "log/logger.h"
#include "log/std_logger.h"
#include "util/atomic_text.h"

namespace vigil {
namespace {

AtomicText& Release() {
  static AtomicText release;
  return release;
}
std::atomic<bool> cpu_switch{false};
std::atomic<bool> mem_switch{false};

}  // namespace

void SetCGroupSwitch(const LimitConfig& limit, const UnameRelease& uname) {
  cpu_switch.store(!limit.cpu_disable);
  mem_switch.store(!limit.memory_disable);

  std::string release, err;
  if (!uname(release, err)) {
    Release().Set("");
    ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %v\n", err);
    return;
  }
  Release().Set(release);
  // A plain prefix test: "2.6.32" turns both switches off whatever the configuration says,
  // "3.10.0" leaves them alone.
  if (release.starts_with("2.6")) {
    cpu_switch.store(false);
    mem_switch.store(false);
    STDLOGF("[cgroup][SetCGroupSwitch] cgroup is off, release version: %s\n", release);
  } else {
    STDLOGF("[cgroup][SetCGroupSwitch] cgroup is on, release version: %s\n", release);
  }
}

std::string ReleaseVersion() { return Release().Get(); }
bool CGroupCpuSwitch() { return cpu_switch.load(); }
bool CGroupMemSwitch() { return mem_switch.load(); }

}  // namespace vigil
