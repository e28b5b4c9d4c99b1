/*
 * Turns off abseil's mutex lock-order detection for the whole process at once.
 */
#include "rpc/grpc_runtime.h"

#include <absl/synchronization/mutex.h>

namespace vigil {

void DisableGrpcLockOrderChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace vigil
