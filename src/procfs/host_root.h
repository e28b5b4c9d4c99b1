#pragma once
// Where the readers find the kernel's files and the host's settings. Production reads the
// host's own /proc, /sys and /etc; tests point them at a small fixture tree.
#include <string>

namespace vigil {

struct HostRoot {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";

  // A tree holding proc/, sys/ and etc/ side by side.
  static HostRoot Under(const std::string& dir) { return HostRoot{dir + "/proc", dir + "/sys", dir + "/etc"}; }
};

}  // namespace vigil
