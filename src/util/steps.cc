/*
 * Sleeps before every step, the first included; a stop is noticed between steps.
 */
#include "util/steps.h"

namespace vigil {

void RunSteps(Clock& clock, SysTime first, const Step& step, std::stop_token stop) {
  std::optional<SysTime> next = first;
  while (next) {
    if (!clock.SleepUntil(*next, stop)) return;
    next = step();
  }
}

}  // namespace vigil
