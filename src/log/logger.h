#pragma once
// The agent's leveled logger. A `Logger` filters by level, formats the line in the
// calling task and hands it to its sink (log/log_sink.h): the rotating file
// (log/rotate_logger.h) behind `Glogger`, or standard error (log/stderr_sink.h).
//
// Lines logged before InitLogger go to standard error, never to a file: nothing is
// created in the working directory before the configured log directory is known.
#include <absl/status/status.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "log/format.h"
#include "log/log_line.h"
#include "log/log_name.h"
#include "log/log_sink.h"
#include "log/rotate_logger.h"
#include "util/clock.h"

namespace vigil {

class Logger {
 public:
  // A logger writing to `sink`, its header timed by `clock`.
  Logger(std::shared_ptr<LogSink> sink, std::string prefix, int flag, Clock& clock = SystemClock());
  // A logger writing to `fd` through a writer task of its own (the descriptor closed by
  // Stop when `owns_fd`).
  Logger(int fd, bool owns_fd, std::string prefix, int flag, Clock& clock = SystemClock());
  // The front of a rotating file, timed by the file's clock.
  Logger(std::shared_ptr<RotateLogger> rotate, std::string prefix, int flag, Clock& clock = SystemClock());
  // Stops the sink.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  int Level() const { return level_.load(std::memory_order_relaxed); }
  void SetOutputLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  void SetOutputLevelString(std::string_view name) { SetOutputLevel(LevelFromName(name)); }

  // Writes one line unless its level is below Level().
  void Output(int level, std::string_view text);
  // Returns once the lines logged so far have been handed to the destination.
  void Flush() { sink_->Flush(); }
  // Writes what is queued and lets go of the destination; later lines are dropped.
  void Stop() { sink_->Stop(); }

  bool IsRotating() const { return rotate_ != nullptr; }
  RotateLogger* Rotating() const { return rotate_; }

 private:
  const std::shared_ptr<LogSink> sink_;
  RotateLogger* const rotate_ = nullptr;  // the sink, when it is a rotating file
  const std::string prefix_;
  const int flag_;
  Clock& clock_;
  std::atomic<int> level_{kDebug};
};

// The rotating file logger behind the package-level calls (null until initialised).
std::shared_ptr<Logger> Glogger();
// The process-wide standard-error logger.
Logger& Std();

// Builds a rotating file logger and makes it Glogger. When the first file cannot be
// opened the status says "Init Logger fail: <reason>" and the previous logger stays (the
// agent prints the message and ends with status 255).
absl::Status InitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size_mb, std::string level);
// Same without exiting: returns false and the error.
bool TryInitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size_mb, std::string level,
                   std::string& err, Clock& clock = SystemClock());
// Sets the level of Glogger, or before InitLogger that of the lines sent to standard error.
void SetLogLevel(const std::string& level);

namespace detail {
// Glogger, or before InitLogger the logger on standard error.
std::shared_ptr<Logger> EnsureGlogger();
}  // namespace detail

// Package-level calls: values joined by blanks, or printf-style. Formatting happens
// only when the level passes.
#define VIGIL_DEFINE_LOG_CALLS(NAME, LEVEL)         \
  template <class... A>                             \
  void NAME(const A&... a) {                        \
    auto g = detail::EnsureGlogger();               \
    if (g->Level() > LEVEL) return;                 \
    g->Output(LEVEL, JoinValues(a...));             \
  }                                                 \
  template <class... A>                             \
  void NAME##F(std::string_view f, const A&... a) { \
    auto g = detail::EnsureGlogger();               \
    if (g->Level() > LEVEL) return;                 \
    g->Output(LEVEL, Sprintf(f, a...));             \
  }
VIGIL_DEFINE_LOG_CALLS(DEBUG, kDebug)
VIGIL_DEFINE_LOG_CALLS(INFO, kInfo)
VIGIL_DEFINE_LOG_CALLS(WARN, kWarn)
VIGIL_DEFINE_LOG_CALLS(ERROR, kError)
#undef VIGIL_DEFINE_LOG_CALLS

// Info through the standard-error logger.
template <class... A>
void StdInfo(const A&... a) {
  if (Std().Level() > kInfo) return;
  Std().Output(kInfo, JoinValues(a...));
}

}  // namespace vigil
