#pragma once
// Where finished log lines go. A line arrives whole (header, text and line end) and is
// written in one piece, so lines from different callers never interleave.
#include <string_view>

namespace vigil {

class LogSink {
 public:
  virtual ~LogSink() = default;

  // Takes one line. Never fails: write errors are ignored, and a line that arrives after
  // Stop is dropped.
  virtual void Write(std::string_view line) = 0;
  // Returns once every line taken before the call has been handed to the destination.
  virtual void Flush() = 0;
  // Writes what was taken and lets go of the destination; later lines are dropped.
  // Idempotent.
  virtual void Stop() = 0;
};

}  // namespace vigil
