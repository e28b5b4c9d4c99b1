#pragma once
#include <cstdint>

namespace vigil {

// Source of random pauses and choices; tests replace it with a fixed sequence.
class Random {
 public:
  virtual ~Random() = default;
  // Uniform whole number in [0, n); 0 when n <= 0.
  virtual int64_t Int(int64_t n) = 0;
  // Reseeds the generator from the current time in nanoseconds.
  virtual void Reseed() {}
};

// The process-wide generator, thread-safe.
Random& ProcessRandom();

// RandInt(n): uniform whole number from 0 to n - 1 drawn from the process-wide generator.
int64_t RandInt(int64_t n);

}  // namespace vigil
