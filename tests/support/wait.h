#pragma once
// Waiting in tests for something another task or process does: poll a condition,
// generously, instead of sleeping a fixed time.
#include <chrono>
#include <thread>

namespace vigil::test_support {

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vigil::test_support
