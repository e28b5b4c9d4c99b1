#pragma once
// The start record: one line per start appended to fatal.log in the log directory, so that
// an operator can tell restarts apart from crashes.
#include <sys/types.h>

#include <string>

namespace vigil {

// fatal.log is created readable by the owner's group, never by others; it is opened
// without following a link (util/private_file.h).
inline constexpr mode_t kFatalLogMode = 0640;

// "agent start time: 2024-01-05 09:03:04.123456789 +0800 CST m=+0.012345678".
void RecordStart(const std::string& logdir);

}  // namespace vigil
