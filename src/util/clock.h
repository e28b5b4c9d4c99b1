#pragma once
// Time, sleeping and random pauses come through these interfaces so that tests can
// drive midnight, periods and quiet times without waiting.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace vigil {

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  // Blocks until Now() >= deadline.
  virtual void SleepUntil(SysTime deadline) = 0;
  void SleepFor(Duration d) { SleepUntil(Now() + d); }
};

class RealClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  void SleepUntil(SysTime deadline) override;
};

// A clock that moves only when a test calls Advance or Set; sleepers wake when their
// deadline is reached.
class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1'700'000'000)));
  SysTime Now() const override;
  void SleepUntil(SysTime deadline) override;
  void Advance(Duration d);
  void Set(SysTime t);
  // Number of callers blocked in SleepUntil whose deadline is still ahead (callers
  // already due but not yet running again are not counted).
  int Sleepers() const;
  // Waits (in real time) until at least n callers are asleep with a deadline ahead.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int BlockedLocked() const;

  SysTime now_;
  std::multiset<SysTime> deadlines_;
};

// The process-wide clock; tests may swap it before starting the code under test.
Clock& SystemClock();

int64_t UnixSeconds(SysTime t);
int64_t UnixSeconds(const Clock& c);

}  // namespace vigil
