#pragma once
// Reads back what the process-wide file logger writes during a test. The logger is pointed
// once at a directory of its own for the test program; each capture sees only the lines
// written after it was made.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vigil::test_support {

class LogCapture {
 public:
  LogCapture();
  // Lines written since the capture began.
  std::string Text() const;
  size_t Count(std::string_view needle) const;
  // The logger writes from a task of its own: waits until `needle` has been written.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  size_t start_ = 0;
};

}  // namespace vigil::test_support
