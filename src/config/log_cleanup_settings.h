#pragma once
// The log cleanup's settings taken from the configuration in force.
#include "config/runtime_config.h"
#include "log/log_cleanup.h"

namespace vigil {

// Reads the log section of the record in force. A retention under 3600 seconds is
// settled as 3600 in the running configuration, so that it shows the value in use.
LogCleanupSettings LogCleanupSettingsFrom(RuntimeConfig& config);

}  // namespace vigil
