#pragma once
// A periodic loop written as steps: each step does one round and returns when the next
// round is due, or nothing when the loop is over. The same steps run either on a thread of
// their own (RunSteps) or as a job of a shared TimerPool, so that a dozen loops that
// sleep almost all the time do not need a dozen threads.
#include <functional>
#include <optional>
#include <stop_token>

#include "util/clock.h"

namespace vigil {

using Step = std::function<std::optional<SysTime>()>;

// Sleeps on `clock` until `first`, then runs `step` at each time it returns, until it
// returns nothing or `stop` is requested.
void RunSteps(Clock& clock, SysTime first, const Step& step, std::stop_token stop);

}  // namespace vigil
