#pragma once
// A hand-off with no capacity: Send waits until a receiver has taken the value.
// Close() releases every waiter; later sends fail at once.
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vigil {

template <class T>
class Rendezvous {
 public:
  bool Send(T v) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(v);
    uint64_t my = ++sent_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || taken_ >= my; });
    if (taken_ >= my) return true;
    slot_.reset();  // closed before anyone took it: not delivered
    return false;
  }

  std::optional<T> Receive() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || slot_; });
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace vigil
