#pragma once
// The resource-limit switches and the kernel release, decided once at start-up before
// the collectors start (the disk reader picks its column format from the release).
#include <string>

#include "config/global_config.h"
#include "procfs/kernel_release.h"

namespace vigil {

// Takes the `limit` switches of the configuration at start and records the kernel
// release. A 2.6 kernel gets no limits at all.
void SetCGroupSwitch(const LimitConfig& limit, const UnameRelease& uname = SystemUnameRelease);

// The recorded release; empty before SetCGroupSwitch or when uname failed.
std::string ReleaseVersion();
bool CGroupCpuSwitch();
bool CGroupMemSwitch();

}  // namespace vigil
