#include "collect/updater_pid.h"

#include <absl/status/status.h>

#include "procfs/text.h"

namespace vigil {

absl::StatusOr<std::string> getPid(ShellRunner& shell) {
  // pgrep ends with status 1 when nothing matches: only the output counts.
  CmdRun run = shell.RunProgram({"pgrep", "-f", kUpdaterCommandLine}, shell.LongLimit());
  if (run.timed_out) return absl::DeadlineExceededError("pgrep timed out, killed");
  if (!run.error.ok() && !absl::IsUnknown(run.error)) return run.error;
  std::string_view out = TrimSpace(run.out);
  if (out.empty()) return absl::NotFoundError("process not exist");
  if (out.find('\n') != std::string_view::npos) return absl::FailedPreconditionError("multiple process");
  return std::string(out);
}

}  // namespace vigil
