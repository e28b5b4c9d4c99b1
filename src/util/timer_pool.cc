#include "util/timer_pool.h"

#include <algorithm>
#include <thread>

#include "util/task_group.h"

namespace vigil {

TimerPool::TimerPool(std::string name, Clock& clock, int max_threads, std::chrono::milliseconds idle_limit,
                     std::chrono::milliseconds hand_off, int idle_threads)
    : name_(std::move(name)),
      clock_(clock),
      max_threads_(std::max(max_threads, 1)),
      idle_limit_(idle_limit),
      hand_off_(hand_off),
      idle_threads_(std::max(idle_threads, 1)) {}

void TimerPool::Add(SysTime first, Job job) {
  std::lock_guard lk(mu_);
  PushLocked(first, std::move(job), false);
  if (!waiting_ && !holding_) HandOffLocked();
}

void TimerPool::AddQuick(SysTime first, Job job) {
  std::lock_guard lk(mu_);
  PushLocked(first, std::move(job), true);
  if (!waiting_ && !holding_) HandOffLocked();
}

void TimerPool::PushLocked(SysTime when, Job job, bool quick) {
  jobs_.push_back({when, seq_++, std::move(job), quick});
  std::push_heap(jobs_.begin(), jobs_.end(), std::greater<>());
  // The waiter sleeps until a later deadline: it wakes and waits again for this one.
  if (waiting_ && when < waiting_until_ && wake_ != nullptr) wake_->request_stop();
}

void TimerPool::HandOffLocked() {
  if (!started_ || stop_.stop_requested() || jobs_.empty()) return;
  // An idle thread, or a new one, takes the role; at the limit, the first thread done.
  WatchHoldLocked();
}

void TimerPool::WatchHoldLocked() {
  if (idle_ > 0) {
    idle_cv_.notify_one();  // to wait for the end of the hold instead of its idle limit
    return;
  }
  // A helper on its way sees the hold when it starts; at the limit, the holder keeps the
  // role until its run returns.
  if (starting_ > 0 || threads_ >= max_threads_) return;
  ++threads_;
  ++starting_;
  std::thread([this] {
    SetThreadName(name_);
    std::unique_lock lk(mu_);
    --starting_;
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

bool TimerPool::IdleWaitLocked(std::unique_lock<std::mutex>& lk, bool helper) {
  using std::chrono::steady_clock;
  // Watching a hold counts as work: the idle limit runs from the end of the last one.
  auto idle_until = steady_clock::now() + idle_limit_;
  auto has_role = [&] { return !waiting_ && !holding_ && !jobs_.empty(); };
  while (!stop_.stop_requested() && !has_role()) {
    const auto now = steady_clock::now();
    if (holding_ && hold_watched_) {
      if (now >= hold_until_) {
        holding_ = false;  // the holder's run is taking long: this thread waits from here on
        return true;
      }
      idle_until = std::max(idle_until, hold_until_ + idle_limit_);
    } else if (helper && (now >= idle_until || idle_ > idle_threads_)) {
      return false;  // idle long enough, or enough other idle threads watch the next holds
    }
    if (holding_ && hold_watched_) {
      idle_cv_.wait_until(lk, helper ? std::min(hold_until_, idle_until) : hold_until_);
    } else if (helper) {
      idle_cv_.wait_until(lk, idle_until);
    } else {
      idle_cv_.wait(lk);
    }
  }
  return true;
}

void TimerPool::Work(std::unique_lock<std::mutex>& lk, bool helper) {
  auto has_role = [&] { return !waiting_ && !holding_ && !jobs_.empty(); };
  while (!stop_.stop_requested()) {
    if (!has_role()) {
      // Another thread waits for the next deadline or runs a job, or there is nothing to
      // wait for. A helper that finds `idle_threads` others idle ends at once, the last
      // ones after `idle_limit`.
      if (helper && idle_ >= idle_threads_) return;
      // The thread of Run stays: with it, one idle helper may be one too many.
      if (!helper && idle_ >= idle_threads_) idle_cv_.notify_all();
      ++idle_;
      const bool role = IdleWaitLocked(lk, helper);
      --idle_;
      if (!role) return;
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
    const bool quick = jobs_.back().quick;
    jobs_.pop_back();
    // This thread keeps the role while the run is short; an idle thread takes it over
    // when the run is still going at the end of the hold. A quick run is not watched.
    holding_ = true;
    hold_watched_ = !quick;
    const uint64_t hold = ++hold_gen_;
    if (!quick) {
      hold_until_ = std::chrono::steady_clock::now() + hand_off_;
      WatchHoldLocked();
    }
    ++running_;
    lk.unlock();
    const SysTime started = clock_.Now();
    std::optional<SysTime> next = job();
    lk.lock();
    --running_;
    if (next) PushLocked(std::max(*next, SaturatingAdd(started, kMinPeriod)), std::move(job), quick);
    // Still holding: the role stays with this thread (the loop goes on without releasing
    // the lock, so no other thread takes it in between).
    if (holding_ && hold_gen_ == hold) holding_ = false;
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

int TimerPool::Scheduled() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(jobs_.size());
}

}  // namespace vigil
