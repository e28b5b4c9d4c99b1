#include "http/handler_pool.h"

#include "util/task_group.h"

namespace vigil {

HandlerPool::HandlerPool(std::string name, int max_threads, std::chrono::milliseconds idle_limit)
    : name_(std::move(name)), max_threads_(max_threads < 1 ? 1 : max_threads), idle_limit_(idle_limit) {}

HandlerPool::~HandlerPool() { Shutdown(); }

int HandlerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alive_;
}

std::vector<std::thread> HandlerPool::TakeFinished() {
  std::vector<std::thread> out;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      out.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void HandlerPool::Submit(std::function<void()> job) {
  std::vector<std::thread> finished;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    finished = TakeFinished();
    jobs_.push_back(std::move(job));
    // Jobs already queued are waiting for the idle threads too.
    if (idle_ < static_cast<int>(jobs_.size()) && alive_ < max_threads_) {
      Worker& w = workers_.emplace_back();
      ++alive_;
      w.thread = std::thread([this, &w] { Work(&w); });
    } else {
      wake = idle_ > 0;
    }
  }
  // Outside the lock, so the woken thread does not at once wait for it.
  if (wake) cv_.notify_one();
  for (auto& t : finished) t.join();
}

void HandlerPool::Work(Worker* self) {
  SetThreadName(name_);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (jobs_.empty() && !stopping_) {
      ++idle_;
      bool woken = cv_.wait_for(lock, idle_limit_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // idle for the whole limit
    }
    if (stopping_) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the pool's lock is taken again
    lock.lock();
  }
  --alive_;
  self->finished = true;
}

void HandlerPool::Shutdown() {
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    jobs_.clear();
    workers.swap(workers_);
    cv_.notify_all();
  }
  for (auto& w : workers) w.thread.join();
}

}  // namespace vigil
