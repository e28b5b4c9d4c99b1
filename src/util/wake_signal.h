#pragma once
// A signal one task gives others that sleep on the clock: "something you wait for has
// happened, look again". A sleeper passes the count of signals it has seen; a signal given
// since then ends its sleep at once, so none is lost between a check and the sleep.
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

#include "util/clock.h"

namespace vigil {

class WakeSignal {
 public:
  // Wakes every sleeper now, and the next sleep of every sleeper that has not seen it.
  void Notify();
  // The number of signals given so far.
  uint64_t Count() const;
  // Sleeps until `deadline`, a signal after the `seen`-th, or `stop`; `seen` is then the
  // count of signals given. False when `stop` was requested.
  bool SleepUntil(Clock& clock, SysTime deadline, std::stop_token stop, uint64_t& seen);

 private:
  mutable std::mutex mu_;
  uint64_t count_ = 0;
  std::set<std::stop_source*> sleepers_;  // the wake sources of the sleeps in progress
};

}  // namespace vigil
