/*
 * One generator serves the whole process: it is built and seeded on first use, and its mutex
 * serialises draws and reseeds.
 */
#include "util/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace vigil {
namespace {

class ProcessGenerator : public Random {
 public:
  ProcessGenerator() { Reseed(); }
  int64_t Int(int64_t n) override {
    // The distribution needs a non-empty range, so this returns before n - 1 could fall below 0.
    if (n <= 0) return 0;
    std::lock_guard lk(mu_);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(gen_);
  }
  void Reseed() override {
    std::lock_guard lk(mu_);
    gen_.seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

}  // namespace

Random& ProcessRandom() {
  static ProcessGenerator gen;
  return gen;
}

int64_t RandInt(int64_t n) { return ProcessRandom().Int(n); }

}  // namespace vigil
