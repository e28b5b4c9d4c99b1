#pragma once
// A random source for tests: the scripted values in turn (each taken modulo n), then 0.
#include <mutex>
#include <vector>

#include "util/random.h"

namespace vigil::test_support {

class ScriptedRandom : public Random {
 public:
  explicit ScriptedRandom(std::vector<int64_t> values = {}) : values_(std::move(values)) {}
  int64_t Int(int64_t n) override {
    std::lock_guard lk(mu_);
    int64_t v = next_ < values_.size() ? values_[next_++] : 0;
    return n > 0 ? v % n : 0;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> values_;
  size_t next_ = 0;
};

}  // namespace vigil::test_support
