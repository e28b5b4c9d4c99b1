/*
 * Reduces the list of matching process ids to exactly one id or an error; a failed listing is
 * passed on with its own status.
 */
#include "collect/updater_pid.h"

#include <absl/status/status.h>

#include "collect/pipeline_rules.h"

namespace vigil {

absl::StatusOr<pid_t> getPid(const ProcessReader& reader, pid_t self) {
  absl::StatusOr<std::vector<pid_t>> pids = PidsByCommandLine(reader, kUpdaterCommandLine, self);
  if (!pids.ok()) return pids.status();
  if (pids->empty()) return absl::NotFoundError("process not exist");
  if (pids->size() > 1) return absl::FailedPreconditionError("multiple process");
  return pids->front();
}

}  // namespace vigil
