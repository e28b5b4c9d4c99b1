#pragma once
// A bounded FIFO between tasks: producers wait while it is full, consumers while it is
// empty. Close() releases every waiter; after it, pushes fail and pops drain what is left.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace vigil {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // Waits while full. Returns false (and drops nothing of the caller's: the item is
  // handed back through `item`) when the queue is closed.
  bool Push(T& item) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }
  bool Push(T&& item) { return Push(item); }
  // Pushes `items` in order, waiting while full, and wakes the consumers once for each run
  // of items that found room, not once per item. Returns how many were pushed: fewer than
  // all only when the queue was closed, and the rest are still in `items`.
  size_t PushAll(std::vector<T>& items) {
    size_t done = 0;
    std::unique_lock lk(mu_);
    while (done < items.size()) {
      not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
      if (closed_) break;
      while (done < items.size() && q_.size() < cap_) q_.push_back(std::move(items[done++]));
      not_empty_.notify_all();
    }
    return done;
  }

  bool TryPush(T& item) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; empty result once closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return TakeLocked();
  }

  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lk(mu_);
    not_empty_.wait_for(lk, limit, [&] { return closed_ || !q_.empty(); });
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> TakeLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace vigil
