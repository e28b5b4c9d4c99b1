#pragma once
// The log cleanup's settings taken from the current configuration.
#include "log/log_cleanup.h"

namespace vigil {

// Reads the log section of the current record. A retention under 3600 seconds is
// written back as 3600, so the running configuration shows the value in use.
LogCleanupSettings LogCleanupSettingsFromConfig();

}  // namespace vigil
