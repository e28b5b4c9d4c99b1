/*
 * Each sleep registers its own stop source under the mutex, and Notify raises the count and fires
 * every registered source.
 */
#include "util/wake_signal.h"

namespace vigil {

void WakeSignal::Notify() {
  std::lock_guard lk(mu_);
  ++count_;
  for (std::stop_source* s : sleepers_) s->request_stop();
}

uint64_t WakeSignal::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

bool WakeSignal::SleepUntil(Clock& clock, SysTime deadline, std::stop_token stop, uint64_t& seen) {
  std::stop_source wake;
  {
    std::lock_guard lk(mu_);
    // With `seen` 3 and `count_` 5 this returns at once with `seen` 5, so several signals merge
    // into one wake.
    if (count_ != seen) {
      seen = count_;
      return !stop.stop_requested();
    }
    sleepers_.insert(&wake);
  }
  {
    std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
    clock.SleepUntil(deadline, wake.get_token());
  }
  std::lock_guard lk(mu_);
  // Erased under the lock before `wake` is destroyed, since Notify dereferences these pointers.
  sleepers_.erase(&wake);
  seen = count_;
  return !stop.stop_requested();
}

}  // namespace vigil
