/*
 * Runs a delivery's tries, with the stop check, the count and the pause ahead of each retry.
 */
#include "rpc/retry_policy.h"

namespace vigil {

Duration RetryPolicy::NextPause(int attempt) {
  random_.Reseed();
  return std::chrono::seconds(random_.Int(PauseBound(attempt)));
}

bool RetryPolicy::Run(std::atomic<int64_t>& retries, const TryFn& attempt, const FailureFn& failed) {
  for (int k = 0; k < attempts_; ++k) {
    // The first try skips this block: three failed tries add 2 to retries.
    if (k > 0) {
      if (stopping_ && stopping_()) return false;
      retries.fetch_add(1);
      if (!pause_(NextPause(k))) return false;
    }
    absl::Status st = attempt(k);
    if (st.ok()) return true;
    if (failed) failed(k, st);
  }
  return false;
}

}  // namespace vigil
