#include "delivery/resend_pace.h"

#include <algorithm>
#include <cmath>

namespace vigil {

ResendPace::ResendPace(Clock& clock, Random& random, std::function<int64_t()> produced)
    : clock_(clock), random_(random), produced_(std::move(produced)) {}

void ResendPace::ObserveLocked(SysTime now) {
  // One point a second is plenty; the oldest point kept is the last one outside the
  // window, so the rate always spans the whole window once the agent has run that long.
  if (seen_.empty() || now - seen_.back().first >= std::chrono::seconds(1)) seen_.emplace_back(now, produced_());
  while (seen_.size() > 2 && now - seen_[1].first >= kWindow) seen_.pop_front();
}

void ResendPace::Observe() {
  std::lock_guard lk(mu_);
  ObserveLocked(clock_.Now());
}

std::optional<double> ResendPace::Rate() const {
  if (seen_.size() < 2) return std::nullopt;
  const auto span = std::chrono::duration<double>(seen_.back().first - seen_.front().first);
  if (span < kMinHistory) return std::nullopt;
  return static_cast<double>(std::max<int64_t>(0, seen_.back().second - seen_.front().second)) / span.count();
}

Duration ResendPace::Interval(int64_t n) const {
  const std::optional<double> rate = Rate();
  if (!rate) return kMinHistory;
  const double seconds = static_cast<double>(std::max<int64_t>(n, 0)) / (kShare * *rate);
  const double most =
      std::chrono::duration<double>(kMaxInterval).count() * static_cast<double>(std::min(n, kChunk)) / kChunk;
  const double bounded = std::isfinite(seconds) ? std::min(seconds, most) : most;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(bounded));
}

SysTime ResendPace::RandomPoint(SysTime from, Duration within) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(within).count();
  return from + std::chrono::milliseconds(random_.Int(std::max<int64_t>(ms, 1)));
}

bool ResendPace::MainHeld() {
  std::lock_guard lk(mu_);
  return down_;
}

Duration ResendPace::Wait(int64_t n) {
  std::lock_guard lk(mu_);
  const SysTime now = clock_.Now();
  ObserveLocked(now);
  if (settled_) {
    if (!next_ || *next_ < *settled_) next_ = RandomPoint(*settled_, Interval(n));
    settled_.reset();
  }
  if (!Rate()) {
    // Too little seen to know the rate (the agent has just started): the first chunk
    // waits until it is known, plus a random part of its interval then.
    const SysTime known = seen_.front().first + kMinHistory;
    if (!next_ || *next_ < known) next_ = RandomPoint(known, kMinHistory);
  } else if (!next_) {
    next_ = RandomPoint(now, Interval(n));
  }
  return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(*next_ - now));
}

void ResendPace::Delivered(int64_t n) {
  std::lock_guard lk(mu_);
  const SysTime now = clock_.Now();
  ObserveLocked(now);
  next_ = std::max(next_.value_or(now), now) + Interval(n);
}

void ResendPace::Failed(int64_t n) {
  std::lock_guard lk(mu_);
  const SysTime now = clock_.Now();
  ObserveLocked(now);
  next_ = RandomPoint(now, Interval(n));
}

void ResendPace::Down() {
  std::lock_guard lk(mu_);
  down_ = true;
}

void ResendPace::Settle(Duration backlog) {
  std::lock_guard lk(mu_);
  down_ = false;
  const SysTime until = clock_.Now() + backlog;
  if (!settled_ || *settled_ < until) settled_ = until;
}

Duration ResendPace::IntervalForTest(int64_t n) {
  std::lock_guard lk(mu_);
  ObserveLocked(clock_.Now());
  return Interval(n);
}

}  // namespace vigil
