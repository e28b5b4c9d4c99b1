#pragma once
// How a delivery is retried; the batch queue and the spool re-sender share it. A delivery
// gets up to three tries. Before the second comes a pause of 0 to 4 whole seconds, before
// the third one of 0 to 29, each drawn right after reseeding the generator, so that
// agents that failed together do not retry together. A retry is counted before its pause.
// A caller being stopped ends the tries: its pause function answers false, and, when it
// asks for it, a retry is not even begun (neither counted nor drawn) once it is stopping.
#include <absl/status/status.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "util/clock.h"
#include "util/random.h"

namespace vigil {

class RetryPolicy {
 public:
  static constexpr int kAttempts = 3;

  // Sleeps the pause; false when the caller is being stopped.
  using PauseFn = std::function<bool(Duration)>;
  // One try; `attempt` 0 is the first.
  using TryFn = std::function<absl::Status(int attempt)>;
  // Called after each failed try with its error.
  using FailureFn = std::function<void(int attempt, const absl::Status& st)>;

  RetryPolicy(Random& random, PauseFn pause, int attempts = kAttempts)
      : random_(random), pause_(std::move(pause)), attempts_(attempts) {}

  // Asked before each retry begins; true ends the tries.
  RetryPolicy& StopBeforeRetry(std::function<bool()> stopping) {
    stopping_ = std::move(stopping);
    return *this;
  }

  // Exclusive bound, in seconds, of the pause before try `attempt` (> 0).
  static int64_t PauseBound(int attempt) { return attempt == 1 ? 5 : 30; }
  // Reseeds the generator and draws the pause before try `attempt` (> 0).
  Duration NextPause(int attempt);

  // Tries until one succeeds, the tries run out or the caller is stopped; `retries` is
  // raised once for every try after the first. True when delivered.
  bool Run(std::atomic<int64_t>& retries, const TryFn& attempt, const FailureFn& failed = nullptr);

 private:
  Random& random_;
  PauseFn pause_;
  std::function<bool()> stopping_;
  const int attempts_;
};

}  // namespace vigil
