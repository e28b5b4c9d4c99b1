#pragma once
// A clock for tests whose pauses pass at once: a sleep moves the time to its deadline
// (unless a stop was requested), so a test sees when each step would have run and how long
// the code under test slept in all. For one thread at a time.
#include <stop_token>

#include "util/clock.h"

namespace vigil::test_support {

class InstantClock : public Clock {
 public:
  explicit InstantClock(SysTime start = SysTime()) : start_(start), now_(start) {}
  SysTime Now() const override { return now_; }
  void Advance(Duration d) { now_ += d; }
  // The time slept and advanced since the start.
  Duration Slept() const { return now_ - start_; }

 protected:
  bool WaitUntil(SysTime deadline, const std::stop_token& stop) override {
    if (stop.stop_requested()) return false;
    if (deadline > now_) now_ = deadline;
    return true;
  }

 private:
  const SysTime start_;
  SysTime now_;
};

}  // namespace vigil::test_support
