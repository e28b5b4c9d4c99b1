#pragma once
// Names of the rotating log files: <dir>/<prefix>YYYYMMDD<index><suffix>, the date being
// the local date at the moment the name is formed.
#include <cstdint>
#include <string>

#include "util/clock.h"

namespace vigil {

std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t idx,
                    SysTime now);
// The name without index and suffix: what today's files begin with.
std::string TodayLogPrefix(const std::string& dir, const std::string& prefix, SysTime now);
// Index of an existing log file; error text in `err` on failure.
bool ParseIdx(const std::string& filename, const std::string& dir, const std::string& prefix, const std::string& suffix,
              int64_t& idx, std::string& err);

}  // namespace vigil
