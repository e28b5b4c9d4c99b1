#pragma once
// Time and sleeping come through this interface so that tests can drive midnight,
// periods and quiet times without waiting. Every sleep may be cut short by a stop token:
// a task asked to stop wakes at once instead of at its next deadline.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

namespace vigil {

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Deadline arithmetic that saturates at the ends of the clock's range instead of
// overflowing: a period of many years must mean "not for a long time", not "already due".
Duration SaturatingSeconds(int64_t seconds);
SysTime SaturatingAdd(SysTime t, Duration d);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  // Blocks until Now() >= deadline or until `stop` is requested. False when a stop has
  // been requested (also when the deadline passed as well), true otherwise.
  bool SleepUntil(SysTime deadline, std::stop_token stop = {}) { return WaitUntil(deadline, stop); }
  bool SleepFor(Duration d, std::stop_token stop = {}) { return WaitUntil(SaturatingAdd(Now(), d), stop); }

 protected:
  virtual bool WaitUntil(SysTime deadline, const std::stop_token& stop) = 0;
};

class RealClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }

 protected:
  bool WaitUntil(SysTime deadline, const std::stop_token& stop) override;
};

// A clock that moves only when a test calls Advance or Set; sleepers wake when their
// deadline is reached or their stop is requested.
class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1'700'000'000)));
  SysTime Now() const override;
  void Advance(Duration d);
  void Set(SysTime t);
  // Number of callers blocked in a sleep whose deadline is still ahead (callers already
  // due but not yet running again are not counted).
  int Sleepers() const;
  // Waits (in real time) until at least n callers are asleep with a deadline ahead.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 protected:
  bool WaitUntil(SysTime deadline, const std::stop_token& stop) override;

 private:
  int BlockedLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  SysTime now_;
  std::multiset<SysTime> deadlines_;
};

// The process-wide real clock. Never destroyed: tasks may still read it while the process
// ends.
Clock& SystemClock();

int64_t UnixSeconds(SysTime t);
int64_t UnixSeconds(const Clock& c);

}  // namespace vigil
