#pragma once

namespace vigil {

// Debian builds abseil with its debugging lock-order checks on: every mutex operation
// inside gRPC then passes through one process-wide lock. The agent and the reference
// servers turn the checks off before they start any gRPC work.
void DisableGrpcLockOrderChecks();

}  // namespace vigil
