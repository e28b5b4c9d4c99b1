#pragma once
// A sink that writes each line to standard error (or another descriptor it does not own)
// at once, on the caller's thread: a console line is short and must appear when it is
// logged, not when a writer task gets to it.
#include <unistd.h>

#include <atomic>

#include "log/log_sink.h"

namespace vigil {

class StderrSink : public LogSink {
 public:
  explicit StderrSink(int fd = STDERR_FILENO) : fd_(fd) {}

  void Write(std::string_view line) override;
  // Nothing is held back.
  void Flush() override {}
  void Stop() override { stopped_.store(true); }

 private:
  const int fd_;
  std::atomic<bool> stopped_{false};
};

// Writes all of `s` to `fd`, retrying short writes; errors are ignored.
void WriteAllToFd(int fd, std::string_view s);

}  // namespace vigil
