#pragma once
// The resource-limit switches and the kernel release, decided once at start-up before
// the collectors start (the disk reader picks its column format from the release).
#include <functional>
#include <string>

namespace vigil {

// The kernel release as uname reports it ("5.10.0-21-amd64"); false with `err` on failure.
using UnameRelease = std::function<bool(std::string& release, std::string& err)>;
bool SystemUnameRelease(std::string& release, std::string& err);

// Reads the `limit` switches of the current configuration and records the kernel
// release. A 2.6 kernel gets no limits at all.
void SetCGroupSwitch(const UnameRelease& uname = SystemUnameRelease);

// The recorded release; empty before SetCGroupSwitch or when uname failed.
std::string ReleaseVersion();
bool CGroupCpuSwitch();
bool CGroupMemSwitch();

}  // namespace vigil
