#pragma once
// Periodic removal of the agent's old log files: by age first, then by number, keeping
// the files whose numbers lie closest to the highest one.
#include <string>

#include "util/clock.h"

namespace vigil {

// File number of a log file name: the part before the first "." without its first 13
// characters, as a decimal number (0 when not a number). False when the part is shorter
// than 13 characters: such a file has no number and stays out of the count rule.
bool LogFileNumber(const std::string& name, int64_t& number);

// One cleaning pass with the current configuration.
void cleanLog(Clock& clock = SystemClock());

// The task body: a pass every 600 seconds, forever.
[[noreturn]] void CleanLog(Clock& clock = SystemClock());

}  // namespace vigil
