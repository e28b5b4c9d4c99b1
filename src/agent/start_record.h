#pragma once
// The start record: one line per start appended to fatal.log in the log directory, so that
// an operator can tell restarts apart from crashes.
#include <string>

namespace vigil {

// "agent start time: 2024-01-05 09:03:04.123456789 +0800 CST m=+0.012345678".
void RecordStart(const std::string& logdir);

}  // namespace vigil
