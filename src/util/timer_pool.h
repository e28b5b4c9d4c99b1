#pragma once
// Periodic jobs on a few threads instead of one sleeping thread each. One thread waits
// for the earliest deadline; when a job falls due it runs on that thread. A job that
// returns within kHandOff keeps the role with its thread, which goes on to the next due
// job: short jobs cost no thread switch and no thread start. A job still running after
// kHandOff passes the wait for the next deadline to an idle thread, which a new one
// replaces as the idle one while runs overlap (up to `max_threads`). So a job that takes
// long delays another job by at most kHandOff. Up to `idle_threads` threads stay idle for
// that watch (two spare a thread start each time one long run follows another); other
// helpers end at once, the last ones after `idle_limit` without work.
//
// A job runs at most once at a time: it is scheduled again only when its run has
// returned, at the time the run returns. No job is ever scheduled sooner than
// kMinPeriod after its previous run started, so a period computed as 0 cannot spin.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/clock.h"

namespace vigil {

class TimerPool {
 public:
  // Returns the time of the job's next run, or none to end the job.
  using Job = std::function<std::optional<SysTime>()>;
  static constexpr Duration kMinPeriod = std::chrono::milliseconds(100);
  // Measured on the steady clock, whatever clock the pool schedules by: it bounds how
  // long a running job holds up the jobs that fall due meanwhile.
  static constexpr std::chrono::milliseconds kHandOff{20};

  // Helper threads are named `name` (at most 15 characters are kept). `hand_off` replaces
  // kHandOff (tests that must not depend on how promptly a loaded machine runs a thread).
  explicit TimerPool(std::string name, Clock& clock = SystemClock(), int max_threads = 8,
                     std::chrono::milliseconds idle_limit = std::chrono::minutes(2),
                     std::chrono::milliseconds hand_off = kHandOff, int idle_threads = 1);
  // Stops the pool. Run must have returned (it waits for the helpers) before the pool is
  // destroyed.
  ~TimerPool() { Stop(); }
  TimerPool(const TimerPool&) = delete;
  TimerPool& operator=(const TimerPool&) = delete;

  // Schedules `job` to run first at `first`. Jobs may be added before or while Run runs.
  void Add(SysTime first, Job job);
  // For jobs that return within a few milliseconds (reading kernel files): they run on the
  // thread that waited for them, and no idle thread is woken to watch the run. A quick job
  // that blocks holds up the jobs due meanwhile.
  void AddQuick(SysTime first, Job job);

  // Runs the jobs on the calling thread and helpers until `stop` (or Stop()), then waits
  // for runs in progress to return. A pool is run once.
  void Run(std::stop_token stop = {});
  void Stop();
  // Requested on Stop(): jobs that wait or loop inside a run watch it.
  std::stop_token Token() const { return stop_.get_token(); }

  // Threads running the pool now (the caller of Run included), for statistics and tests.
  int Threads() const;
  // Runs in progress now.
  int Running() const;
  // Jobs waiting for their next run (those running now not counted).
  int Scheduled() const;
  // The clock the pool schedules by: jobs compute their next run on it.
  Clock& clock() const { return clock_; }

 private:
  struct Entry {
    SysTime when;
    uint64_t seq;  // ties run in the order they were scheduled
    Job job;
    bool quick;
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  // The body of Run and of every helper; returns when stopping, or for a helper after
  // `idle_limit` without work.
  void Work(std::unique_lock<std::mutex>& lk, bool helper);
  // Called when queued jobs have no thread waiting for their deadline: wakes an idle
  // thread for that, or starts a helper.
  void HandOffLocked();
  // Called before a job runs on the thread holding the role: makes sure an idle thread
  // watches the hold (starting a helper when none is idle).
  void WatchHoldLocked();
  // An idle thread's wait; true when this thread has taken the role (or the pool stops),
  // false when a helper's idle limit has passed.
  bool IdleWaitLocked(std::unique_lock<std::mutex>& lk, bool helper);
  void PushLocked(SysTime when, Job job, bool quick);

  const std::string name_;
  Clock& clock_;
  const int max_threads_;
  const std::chrono::milliseconds idle_limit_;
  const std::chrono::milliseconds hand_off_;
  const int idle_threads_;

  std::stop_source stop_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;  // idle threads wait here for the waiter's role or the stop
  std::condition_variable done_cv_;  // threads_ reaching 0
  std::vector<Entry> jobs_;          // a min-heap on `when`, guarded by mu_
  uint64_t seq_ = 0;
  int threads_ = 0;
  int idle_ = 0;      // threads idle, the thread of Run included
  int starting_ = 0;  // helpers started that have not yet taken the lock
  int running_ = 0;
  bool started_ = false;  // Run has been called
  // The thread waiting for the earliest deadline, if any: its deadline and the source that
  // wakes it early (a job added with an earlier deadline, or the stop).
  bool waiting_ = false;
  SysTime waiting_until_{};
  std::stop_source* wake_ = nullptr;
  // A thread runs a job and keeps the role if the run returns before `hold_until_`; an
  // idle thread takes the role after that. `hold_gen_` tells the holder whether its hold
  // is still the current one when its run returns.
  // A quick job's hold is not watched: no thread takes the role before its run returns.
  bool holding_ = false;
  bool hold_watched_ = false;
  std::chrono::steady_clock::time_point hold_until_{};
  uint64_t hold_gen_ = 0;
};

}  // namespace vigil
