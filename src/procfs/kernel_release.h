#pragma once
// The running kernel's release as uname reports it ("5.10.0-21-amd64").
#include <functional>
#include <string>

namespace vigil {

// False with `err` on failure.
using UnameRelease = std::function<bool(std::string& release, std::string& err)>;
bool SystemUnameRelease(std::string& release, std::string& err);

// The release read once for the life of the process; empty when uname failed.
const std::string& KernelRelease();

}  // namespace vigil
