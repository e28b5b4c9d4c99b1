/*
 * Renices a process and logs the result; nothing is returned, so the caller carries on either way.
 */
#include "limits/priority.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log/logger.h"

namespace vigil {

void SetPriority(pid_t pid, int nice) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0) {
    // Turned into text before logging, which may change errno.
    const std::string err = std::strerror(errno);
    ERRORF("[cgroup][SetPriority] set nice error:%v\n", err);
    return;
  }
  INFOF("[cgroup][SetPriority] succeed to set nice: %d\n", nice);
}

}  // namespace vigil
