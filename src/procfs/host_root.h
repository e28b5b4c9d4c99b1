#pragma once
// Where the readers find the kernel's files. Production reads the host's own /proc and
// /sys; tests point both at a small fixture tree.
#include <string>

namespace vigil {

struct HostRoot {
  std::string proc = "/proc";
  std::string sys = "/sys";

  // A tree holding proc/ and sys/ side by side.
  static HostRoot Under(const std::string& dir) { return HostRoot{dir + "/proc", dir + "/sys"}; }
};

}  // namespace vigil
