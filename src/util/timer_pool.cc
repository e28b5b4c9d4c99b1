#include "util/timer_pool.h"

#include <algorithm>
#include <thread>

#include "util/task_group.h"

namespace vigil {

TimerPool::TimerPool(std::string name, Clock& clock, int max_threads, std::chrono::milliseconds idle_limit)
    : name_(std::move(name)), clock_(clock), max_threads_(std::max(max_threads, 1)), idle_limit_(idle_limit) {}

void TimerPool::Add(SysTime first, Job job) {
  std::lock_guard lk(mu_);
  PushLocked(first, std::move(job));
  if (!waiting_) HandOffLocked();
}

void TimerPool::PushLocked(SysTime when, Job job) {
  jobs_.push_back({when, seq_++, std::move(job)});
  std::push_heap(jobs_.begin(), jobs_.end(), std::greater<>());
  // The waiter sleeps until a later deadline: it wakes and waits again for this one.
  if (waiting_ && when < waiting_until_ && wake_ != nullptr) wake_->request_stop();
}

void TimerPool::HandOffLocked() {
  if (!started_ || stop_.stop_requested() || jobs_.empty()) return;
  if (idle_ > 0) {
    idle_cv_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // the first thread done takes the role
  ++threads_;
  std::thread([this] {
    SetThreadName(name_);
    std::unique_lock lk(mu_);
    Work(lk, true);
    --threads_;
    // Notified under the lock: Run cannot return, and the pool cannot go, before this
    // thread has released it and touches the pool no more.
    done_cv_.notify_all();
  }).detach();
}

void TimerPool::Stop() {
  stop_.request_stop();
  std::lock_guard lk(mu_);
  if (wake_ != nullptr) wake_->request_stop();
  idle_cv_.notify_all();
}

void TimerPool::Run(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { Stop(); });
  std::unique_lock lk(mu_);
  started_ = true;
  ++threads_;
  Work(lk, false);
  --threads_;
  done_cv_.wait(lk, [&] { return threads_ == 0; });
}

void TimerPool::Work(std::unique_lock<std::mutex>& lk, bool helper) {
  auto has_role = [&] { return !waiting_ && !jobs_.empty(); };
  while (!stop_.stop_requested()) {
    if (!has_role()) {
      // Another thread waits for the next deadline, or there is none. One idle helper is
      // kept for the next hand-off; others end at once, the last after `idle_limit`.
      if (helper && idle_helpers_ > 0) return;
      ++idle_;
      if (helper) ++idle_helpers_;
      auto ready = [&] { return stop_.stop_requested() || has_role(); };
      bool woken = true;
      if (helper) {
        woken = idle_cv_.wait_for(lk, idle_limit_, ready);
      } else {
        idle_cv_.wait(lk, ready);
      }
      --idle_;
      if (helper) --idle_helpers_;
      if (!woken) return;
      continue;
    }
    const SysTime when = jobs_.front().when;
    if (when > clock_.Now()) {
      std::stop_source wake;
      waiting_ = true;
      waiting_until_ = when;
      wake_ = &wake;
      lk.unlock();
      clock_.SleepUntil(when, wake.get_token());
      lk.lock();
      wake_ = nullptr;
      waiting_ = false;
      continue;
    }
    std::pop_heap(jobs_.begin(), jobs_.end(), std::greater<>());
    Job job = std::move(jobs_.back().job);
    jobs_.pop_back();
    // While this job runs, another thread waits for the next deadline.
    HandOffLocked();
    ++running_;
    lk.unlock();
    const SysTime started = clock_.Now();
    std::optional<SysTime> next = job();
    lk.lock();
    --running_;
    if (next) PushLocked(std::max(*next, SaturatingAdd(started, kMinPeriod)), std::move(job));
  }
}

int TimerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

int TimerPool::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace vigil
