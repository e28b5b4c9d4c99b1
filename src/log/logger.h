#pragma once
// The agent's leveled logger: callers format their line and hand it to a writer task
// through a bounded queue; the rotating file logger switches files by size, removal and
// date. `Std` writes the same line format to standard error.
//
// Log files are opened without following links and created 0640, their directory 0750
// (see util/private_file.h). A log file name taken by an entry that is not the agent's
// own file (a symbolic link planted by another user, say) is left alone and reported once
// on standard error; the logger goes on with the next index. When no file can be had
// that way, lines go to standard error until a later rotation check finds one: the agent
// never stops over such a name.
#include <absl/status/status.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "log/format.h"
#include "util/bounded_queue.h"
#include "util/clock.h"
#include "util/shared_slot.h"

namespace vigil {

enum LogLevel : int { kNone = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kPanic = 5, kFatal = 6 };

// Header parts.
inline constexpr int kLdate = 1, kLtime = 2, kLmicroseconds = 4, kLlevel = 64;
inline constexpr int kLstdFlags = kLdate | kLtime | kLmicroseconds | kLlevel;

std::string_view LevelTag(int level);
// "DEBUG"/"debug" 1, "INFO"/"info" 2, "WARN"/"warn" 3, "ERROR"/"error" 4, anything else 2.
int LevelFromName(std::string_view name);
// Header for a line at `level` written at `now` (local time).
std::string FormatHeader(std::string_view prefix, int flag, int level, SysTime now);

// Name operations of the rotating files.
std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t idx,
                    SysTime now);
std::string TodayLogPrefix(const std::string& dir, const std::string& prefix, SysTime now);
// Index of an existing log file; error text in `err` on failure.
bool ParseIdx(const std::string& filename, const std::string& dir, const std::string& prefix, const std::string& suffix,
              int64_t& idx, std::string& err);

class RotateLogger;

class Logger {
 public:
  // A plain logger writing to `fd` (owned and closed by its writer task when `owns_fd`).
  Logger(int fd, bool owns_fd, std::string prefix, int flag, Clock& clock = SystemClock());
  // A plain logger that writes each line to `fd` on the caller's thread, without a
  // writer task: for standard error, where a line is short and must appear at once.
  static std::unique_ptr<Logger> Direct(int fd, std::string prefix, int flag);
  // A front logger forwarding to the inner writer of `rotate`.
  Logger(std::shared_ptr<RotateLogger> rotate, std::string prefix, int flag);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  int Level() const { return level_.load(std::memory_order_relaxed); }
  void SetOutputLevel(int level);
  void SetOutputLevelString(std::string_view name) { SetOutputLevel(LevelFromName(name)); }

  // Puts one line on its way (filtered by level on plain loggers).
  void Output(int level, std::string_view text);

  bool IsRotating() const { return rotate_ != nullptr; }
  RotateLogger* Rotating() const { return rotate_.get(); }

  // Plain loggers: writes what is queued, closes the destination, ends the writer task.
  // Lines handed over afterwards are refused (Output returns without writing).
  void Stop();
  // Plain loggers: true when the line was queued.
  bool TryOutput(int level, std::string_view text);

 private:
  void RealWrite();

  std::mutex mu_;
  const std::string prefix_;
  const int flag_;
  std::atomic<int> level_{kDebug};
  Clock& clock_;
  int fd_ = -1;
  bool owns_fd_ = false;
  std::unique_ptr<BoundedQueue<std::string>> buf_;  // none on front and direct loggers
  bool direct_ = false;
  bool direct_stopped_ = false;  // guarded by mu_
  std::thread writer_;
  std::once_flag stopped_;
  std::shared_ptr<RotateLogger> rotate_;
};

class RotateLogger {
 public:
  // Log files are created readable by the owner's group, never by others.
  static constexpr mode_t kLogFileMode = 0640;
  // Names in a row that may turn out not to be the agent's own files (a planted symbolic
  // link, say) before one open gives up on finding a file.
  static constexpr int kMaxSkippedNames = 16;

  // Opens today's newest file (or the next index when it is full). Returns null with `err`
  // set on failure.
  static std::shared_ptr<RotateLogger> Create(std::string dir, std::string prefix, std::string suffix,
                                              int64_t size_bytes, std::string& err, Clock& clock = SystemClock());
  ~RotateLogger();

  // Counts the line, runs the rotation check for the count (which may switch files) and
  // forwards the line to the inner writer.
  void Output(int level, std::string_view text);
  void SetLevel(int level);
  // Ends the rotation checks and stops the inner writer (queued lines are written).
  void Stop();

  int64_t Index() const { return idx_.load(); }
  uint64_t Count() const { return cnt_.load(); }
  const std::string& Dir() const { return dir_; }
  std::string CurrentName() const;

 private:
  enum class Opened { kFile, kNotOwn, kFailed };

  RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size, int64_t idx, Clock& clock);
  // Opens the file of the current index into opened_fd_. A name that is not the agent's
  // own file (a symbolic link, ...) is left alone, reported once on standard error, and
  // the next index is tried, up to kMaxSkippedNames names; then kNotOwn.
  Opened OpenLogf(std::string& err);
  void SetLogf(int fd);
  // Lines go to standard error until a later rotation check opens a file.
  void SetStderr();
  void ReportOnce(const std::string& name, const std::string& text);
  void Check(uint64_t count);
  void Reopen();

  const std::string dir_, prefix_, suffix_;
  const int64_t size_;
  Clock& clock_;
  std::atomic<uint64_t> cnt_{0};
  std::atomic<int64_t> idx_;
  // The rotation checks run one at a time under check_mu_; they alone (and Create, before
  // the logger is shared) touch the members below it.
  std::mutex check_mu_;
  bool stopping_ = false;
  int logf_ = -1;  // owned by the current inner writer
  int opened_fd_ = -1;
  bool on_stderr_ = false;
  std::set<std::string> reported_;  // names already reported as not ours
  std::atomic<int> level_{kDebug};
  SharedSlot<Logger> inner_;
  std::once_flag stopped_;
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
void SetLogLevel(const std::string& level);

namespace detail {
std::shared_ptr<Logger> EnsureGlogger();
}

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
