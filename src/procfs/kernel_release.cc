/*
 * Asks uname for the release and keeps one answer for the whole process.
 */
#include "procfs/kernel_release.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

namespace vigil {

bool SystemUnameRelease(std::string& release, std::string& err) {
  struct utsname u;
  if (::uname(&u) != 0) {
    err = std::strerror(errno);
    return false;
  }
  release.assign(u.release, strnlen(u.release, sizeof u.release));
  return true;
}

const std::string& KernelRelease() {
  // Initialised once even when threads race to the first call, and never freed, so the reference
  // stays valid during exit.
  static const std::string* release = [] {
    std::string r, err;
    if (!SystemUnameRelease(r, err)) r.clear();
    return new std::string(r);
  }();
  return *release;
}

}  // namespace vigil
