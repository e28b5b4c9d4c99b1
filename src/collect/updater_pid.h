#pragma once
// The process id of the agent's updater, found by its command line.
#include <sys/types.h>

#include <absl/status/statusor.h>

#include <string>

#include "procfs/process_reader.h"

namespace vigil {

inline constexpr const char* kUpdaterCommandLine = "agent-update/bin/agent-update";

// The one process `reader` lists whose command line holds
// "agent-update/bin/agent-update" (pgrep -f's rule, in the process; `self` is left out):
// NotFound "process not exist" when there is none, FailedPrecondition "multiple process"
// when there are several.
absl::StatusOr<pid_t> getPid(const ProcessReader& reader, pid_t self);

}  // namespace vigil
