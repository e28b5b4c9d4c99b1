#pragma once
// Times written as RFC 3339 text in local time, the way the API's documents show them.
#include <string>

#include "util/clock.h"

namespace vigil {

// "2024-01-05T09:03:04.123456789+08:00": fractional seconds with trailing zeros dropped
// (none when whole), "Z" for a zero offset.
std::string Rfc3339Nano(SysTime t);
// The same with whole seconds.
std::string Rfc3339(SysTime t);

}  // namespace vigil
