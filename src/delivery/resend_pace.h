#pragma once
// Spreads the re-send of a spool over time. After an outage every agent of a fleet holds
// a spool, and the transfer servers come back to all of them at once: the random pauses
// between chunks alone let the whole fleet send its first chunks within half a minute.
// A pace lets the chunks go out at most at a fixed share of the rate at which this agent
// produces samples, and starts each agent at a random point of its first interval, so a
// fleet's re-send adds at most that share to the servers' usual intake.
//
// Thread-safe: the main and the gray re-send tasks share one pace.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "util/clock.h"
#include "util/random.h"

namespace vigil {

class ResendPace {
 public:
  // Re-sent samples per produced sample, at most.
  static constexpr double kShare = 0.5;
  // The production rate is measured over this long...
  static constexpr Duration kWindow = std::chrono::minutes(10);
  // ...and is not trusted before this much of it has been seen (a re-send after a start
  // waits that long).
  static constexpr Duration kMinHistory = std::chrono::minutes(1);
  // No chunk waits longer than this after the previous one, however slowly the agent
  // produces samples; a piece of a chunk waits at most its share of it.
  static constexpr Duration kMaxInterval = std::chrono::minutes(30);
  // The samples of a chunk (the re-sender reads files this many lines at a time).
  static constexpr int64_t kChunk = 1000;
  // While paced, a chunk goes out in requests of at most this many samples, each after its
  // own wait. Whole chunks of 1000 from a fleet of fifty agents are each a third of the
  // fleet's intake in ten seconds, so that a few landing together doubled it; pieces make
  // the re-send a steady stream.
  static constexpr int64_t kPiece = 100;

  // `produced` gives the samples this agent has produced since start (a counter that
  // never goes down).
  ResendPace(Clock& clock, Random& random, std::function<int64_t()> produced);

  // Notes how many samples the agent has produced by now. The re-send task calls it on
  // every pass, so that the rate is known when a re-send begins.
  void Observe();
  // How long to wait before a chunk of `n` samples may go; asked again after the wait.
  Duration Wait(int64_t n);
  // Between Down and Settle: chunks for the main servers are not tried.
  bool MainHeld();
  // How long the re-send pauses before it asks again while the main servers are down.
  static constexpr Duration kDownPoll = std::chrono::seconds(5);
  // A chunk of `n` samples was delivered: the next one is due an interval later.
  void Delivered(int64_t n);
  // A chunk of `n` samples was not delivered: the next attempt is due at a random point
  // of its interval, so that a fleet's retries do not stay in step.
  void Failed(int64_t n);
  // The main servers stopped taking the agent's batches. Chunks for them wait until the
  // batches go through again (Settle): tried now they would fail, and their retry pauses
  // would end just after the servers' return, together with every other agent's.
  void Down();
  // The servers take the agent's batches again after an outage. What the batch queue held
  // in memory during its last retry pauses goes out now, from every agent of a fleet at
  // about the same time; no chunk starts before `backlog` has passed, the next one at a
  // random point of its interval after it.
  void Settle(Duration backlog);

  // The interval a chunk of `n` samples takes at the pace, from the rate measured now.
  Duration IntervalForTest(int64_t n);

 private:
  // The helpers run with mu_ held.
  void ObserveLocked(SysTime now);
  // Samples per second over the window; none before kMinHistory of it was seen.
  std::optional<double> Rate() const;
  Duration Interval(int64_t n) const;
  SysTime RandomPoint(SysTime from, Duration within);

  Clock& clock_;
  Random& random_;
  const std::function<int64_t()> produced_;
  std::mutex mu_;
  std::deque<std::pair<SysTime, int64_t>> seen_;  // GUARDED_BY(mu_): (time, produced), oldest first
  std::optional<SysTime> next_;                   // GUARDED_BY(mu_): when the next chunk may go
  std::optional<SysTime> settled_;                // GUARDED_BY(mu_): no chunk before this
  bool down_ = false;                             // GUARDED_BY(mu_): between Down and Settle
};

}  // namespace vigil
