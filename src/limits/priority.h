#pragma once
// The agent's scheduling priority.
#include <sys/types.h>

namespace vigil {

// Sets the nice value of process `pid` (the process kind of priority target, so every
// thread of it) to `nice`, logging the outcome. Lowering the value below the current one
// needs privileges; without them the error is logged and the process runs on as it was.
void SetPriority(pid_t pid, int nice);

}  // namespace vigil
