#pragma once
// Periodic removal of the agent's old log files: by age first, then by number, keeping
// the files whose numbers lie closest to the highest one.
#include <functional>
#include <stop_token>
#include <string>

#include "util/clock.h"

namespace vigil {

// File number of a log file name: the part before the first "." without its first 13
// characters, as a decimal number (0 when not a number). False when the part is shorter
// than 13 characters: such a file has no number and stays out of the count rule.
bool LogFileNumber(const std::string& name, int64_t& number);

// What a cleaning pass needs of the log settings (sizes in MiB, retention in seconds).
struct LogCleanupSettings {
  std::string logdir;
  std::string logprefix;
  int64_t logsize = 0;
  int64_t logtotalsize = 0;
  int64_t logretention = 0;
};

// One cleaning pass. A retention under 3600 seconds counts as 3600.
void cleanLog(const LogCleanupSettings& settings, Clock& clock = SystemClock());

inline constexpr Duration kLogCleanupPeriod = std::chrono::seconds(600);

// The task body: a pass every 600 seconds with the settings of the moment, until `stop`.
void CleanLog(const std::function<LogCleanupSettings()>& settings, std::stop_token stop, Clock& clock = SystemClock());

}  // namespace vigil
