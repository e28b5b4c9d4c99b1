#pragma once
// The process id of the agent's updater, found by its command line.
#include <absl/status/statusor.h>

#include <string>

#include "exec/shell_runner.h"

namespace vigil {

inline constexpr const char* kUpdaterCommandLine = "agent-update/bin/agent-update";

// Runs "pgrep -f agent-update/bin/agent-update" (without a shell, within 5 seconds) and
// returns the trimmed output: "process not exist" when it is empty, "multiple process"
// when it has more than one line.
absl::StatusOr<std::string> getPid(ShellRunner& shell);

}  // namespace vigil
