#pragma once
// A text field that one task may replace while others read it: readers see the old or
// the new text as a whole.
#include <atomic>
#include <memory>
#include <string>

#include "util/shared_slot.h"

namespace vigil {

class AtomicText {
 public:
  AtomicText() : p_(std::make_shared<const std::string>()) {}
  AtomicText(std::string s) : p_(std::make_shared<const std::string>(std::move(s))) {}
  AtomicText(const AtomicText& o) = default;
  AtomicText& operator=(const AtomicText& o) = default;
  std::string Get() const { return *p_.load(); }
  void Set(std::string s) const { p_.store(std::make_shared<const std::string>(std::move(s))); }

 private:
  SharedSlot<const std::string> p_;
};

// An integer field that a task may write back while others read it.
class AtomicInt {
 public:
  AtomicInt(int64_t v = 0) : v_(v) {}
  AtomicInt(const AtomicInt& o) : v_(o.Get()) {}
  AtomicInt& operator=(const AtomicInt& o) {
    v_.store(o.Get());
    return *this;
  }
  int64_t Get() const { return v_.load(std::memory_order_relaxed); }
  void Set(int64_t v) const { v_.store(v, std::memory_order_relaxed); }

 private:
  mutable std::atomic<int64_t> v_;
};

}  // namespace vigil
