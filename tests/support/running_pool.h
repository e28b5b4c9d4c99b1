#pragma once
// A timer pool run by a task of its own, as the agent runs its periodic jobs: tests add
// the jobs under test and drive the pool's clock. Declare it after the objects its jobs
// use: it stops, waiting for a run in progress, before they are destroyed.
#include <chrono>

#include "util/clock.h"
#include "util/task_group.h"
#include "util/timer_pool.h"

namespace vigil::test_support {

class RunningPool {
 public:
  explicit RunningPool(Clock& clock = SystemClock(), std::chrono::milliseconds idle_limit = std::chrono::minutes(2))
      : pool_("timers", clock, 8, idle_limit) {
    tasks_.Spawn("timers", [this](std::stop_token stop) { pool_.Run(stop); });
  }
  ~RunningPool() { Stop(); }
  RunningPool(const RunningPool&) = delete;
  RunningPool& operator=(const RunningPool&) = delete;

  TimerPool& operator*() { return pool_; }
  TimerPool* operator->() { return &pool_; }

  // Ends the pool after the runs in progress; no job runs afterwards.
  void Stop() { tasks_.StopAndJoin(); }
  // No job is waiting for a run nor running: every job added has ended.
  bool Empty() const { return pool_.Scheduled() == 0 && pool_.Running() == 0; }

 private:
  TimerPool pool_;
  TaskGroup tasks_;
};

}  // namespace vigil::test_support
