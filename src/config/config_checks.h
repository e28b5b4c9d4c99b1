#pragma once
// Values the loader refuses although they decode: those that would lose every sample or
// spin a core, and durations whose deadlines would overflow. Keys with a documented
// fall-back for zero or negative values (the collection periods, the heartbeat periods)
// keep their fall-back and are only bounded above.
#include <string>

#include "config/global_config.h"

namespace vigil {

// The longest duration any key may hold, in seconds.
inline constexpr int64_t kMaxConfigSeconds = 366LL * 24 * 3600;

// The first refused value as "key: reason", or empty when every value is usable.
std::string CheckConfigValues(const GlobalConfig& cfg);

}  // namespace vigil
