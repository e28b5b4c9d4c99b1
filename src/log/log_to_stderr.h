#pragma once
// Sends the package-level log calls (Glogger) to standard error instead of a log file:
// for the test mode, which writes no files. Defined in logger.cc, beside Glogger.
#include <string>

namespace vigil {

// Makes Glogger a logger on standard error that writes lines of `level` and above.
void LogToStandardError(const std::string& level);

}  // namespace vigil
