/*
 * Saturating time arithmetic, and the waiting behind the real and the manual clock. Manual
 * sleepers, the calls that move the time and WaitForSleepers share one mutex and one condition
 * variable. Each change of the time or of the deadline set notifies all of them, since they wait
 * for different conditions.
 */
#include "util/clock.h"

#include <algorithm>
#include <thread>

namespace vigil {

Duration SaturatingSeconds(int64_t seconds) {
  // The whole seconds that fit in 64-bit nanoseconds: 9223372036, about 292 years. A larger count
  // would overflow in the conversion.
  constexpr int64_t kLimit = Duration::max().count() / Duration::period::den;
  return std::chrono::seconds(std::clamp(seconds, -kLimit, kLimit));
}

SysTime SaturatingAdd(SysTime t, Duration d) {
  const Duration since = std::chrono::duration_cast<Duration>(t.time_since_epoch());
  // Compared with max - d, because since + d could itself overflow.
  if (d > Duration::zero() && since > Duration::max() - d) return SysTime(Duration::max());
  if (d < Duration::zero() && since < Duration::min() - d) return SysTime(Duration::min());
  return t + d;
}

bool RealClock::WaitUntil(SysTime deadline, const std::stop_token& stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  // A private mutex and condition: the stop callback notifies it, nothing else does.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // wait_until returns the predicate: false both on time-out and on a stop request.
  cv.wait_until(lk, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

ManualClock::ManualClock(SysTime start) : now_(start) {}

SysTime ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::WaitUntil(SysTime deadline, const std::stop_token& stop) {
  std::unique_lock lk(mu_);
  // Sleepers with equal deadlines have an entry each; erasing by iterator removes just this one.
  // The notification lets WaitForSleepers count again.
  auto it = deadlines_.insert(deadline);
  cv_.notify_all();
  cv_.wait(lk, stop, [&] { return now_ >= deadline; });
  deadlines_.erase(it);
  cv_.notify_all();
  // A stop wins over a deadline reached at the same time: the caller is to end.
  return !stop.stop_requested();
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
  cv_.notify_all();
}

void ManualClock::Set(SysTime t) {
  std::lock_guard lk(mu_);
  now_ = t;
  cv_.notify_all();
}

int ManualClock::BlockedLocked() const {
  // upper_bound skips deadlines equal to now: at 100, the deadlines 100, 100 and 160 count as 1.
  return static_cast<int>(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

int ManualClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return BlockedLocked();
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return BlockedLocked() >= n; });
}

Clock& SystemClock() {
  static RealClock* clock = new RealClock;
  return *clock;
}

int64_t UnixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t UnixSeconds(const Clock& c) { return UnixSeconds(c.Now()); }

}  // namespace vigil
