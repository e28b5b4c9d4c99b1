/*
 * Filters and formats log lines for a sink, and holds the process-wide logger that the
 * package-level calls use. InitLogger and LogToStandardError build a complete logger and swap it
 * into g_logger through Publish; until then EnsureGlogger falls back to an early logger on
 * standard error. Replacements run under g_init_mu, while logging calls only load the slot.
 */
#include "log/logger.h"

#include <unistd.h>

#include <mutex>

#include "log/log_file_writer.h"
#include "log/log_to_stderr.h"
#include "log/stderr_sink.h"
#include "util/shared_slot.h"

namespace vigil {

Logger::Logger(std::shared_ptr<LogSink> sink, std::string prefix, int flag, Clock& clock)
    : sink_(std::move(sink)), prefix_(std::move(prefix)), flag_(flag), clock_(clock) {}

Logger::Logger(int fd, bool owns_fd, std::string prefix, int flag, Clock& clock)
    : Logger(std::make_shared<LogFileWriter>(fd, owns_fd), std::move(prefix), flag, clock) {}

// rotate_ is a plain pointer into the object that sink_ keeps alive, so it stays valid as long as
// this logger.
Logger::Logger(std::shared_ptr<RotateLogger> rotate, std::string prefix, int flag, Clock& clock)
    : sink_(rotate), rotate_(rotate.get()), prefix_(std::move(prefix)), flag_(flag), clock_(clock) {}

// Stops the sink even if someone else still shares it; their later lines are dropped.
Logger::~Logger() { sink_->Stop(); }

void Logger::Output(int level, std::string_view text) {
  if (level < Level()) return;
  sink_->Write(FormatLine(prefix_, flag_, level, clock_.Now(), text));
}

namespace {
// Never destroyed: detached tasks may log while the process exits.
SharedSlot<Logger>& g_logger = *new SharedSlot<Logger>();
// Held from opening the file to publishing it, so two replacements cannot overlap.
std::mutex g_init_mu;

std::shared_ptr<Logger> NewStderrLogger(const std::string& level) {
  auto logger = std::make_shared<Logger>(std::make_shared<StderrSink>(), "", kLstdFlags);
  logger->SetOutputLevelString(level);
  return logger;
}

// The logger of the lines logged before InitLogger.
const std::shared_ptr<Logger>& EarlyLogger() {
  static const auto* early = new std::shared_ptr<Logger>(NewStderrLogger("DEBUG"));  // lives for the process
  return *early;
}

// Publishes `logger` as Glogger and stops the rotating file it replaces. The new logger
// is published first, so no caller meets a stopped logger with nowhere to go.
void Publish(std::shared_ptr<Logger> logger) {
  // A caller that fetched the old logger before the swap may still hold it; its lines are dropped
  // once the file is stopped. A logger on standard error is only released.
  auto old = g_logger.exchange(std::move(logger));
  if (old && old->IsRotating()) old->Rotating()->Stop();
}

}  // namespace

std::shared_ptr<Logger> Glogger() { return g_logger.load(); }

Logger& Std() {
  static Logger* std_logger = new Logger(std::make_shared<StderrSink>(), "", kLstdFlags);  // lives for the process
  return *std_logger;
}

bool TryInitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size_mb, std::string level,
                   std::string& err, Clock& clock) {
  if (dir.empty()) dir = "log";
  if (prefix.empty()) prefix = "corekit_";
  if (suffix.empty()) suffix = ".log";
  if (size_mb <= 0) size_mb = 50;
  if (level.empty()) level = "DEBUG";
  std::lock_guard lk(g_init_mu);
  // The limit is passed in bytes: the default 50 becomes 52428800.
  auto rotate = RotateLogger::Create(dir, prefix, suffix, size_mb * 1048576, err, clock);
  // Returning before Publish leaves the previous logger in place and running.
  if (!rotate) return false;
  auto front = std::make_shared<Logger>(rotate, "", kLstdFlags, clock);
  // Set before publishing, since a new logger starts at kDebug and would let lower lines through.
  front->SetOutputLevelString(level);
  Publish(std::move(front));
  return true;
}

absl::Status InitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size_mb, std::string level) {
  std::string err;
  if (!TryInitLogger(std::move(dir), std::move(prefix), std::move(suffix), size_mb, std::move(level), err)) {
    return absl::UnavailableError("Init Logger fail: " + err);
  }
  return absl::OkStatus();
}

void LogToStandardError(const std::string& level) {
  std::lock_guard lk(g_init_mu);
  Publish(NewStderrLogger(level));
}

// Before InitLogger this changes the early logger only; the level given to InitLogger then applies
// to the new one.
void SetLogLevel(const std::string& level) { detail::EnsureGlogger()->SetOutputLevelString(level); }

namespace detail {
// The returned pointer shares ownership, so the logger outlives a swap that happens while the
// caller is still writing its line.
std::shared_ptr<Logger> EnsureGlogger() {
  if (auto g = g_logger.load()) return g;
  return EarlyLogger();
}
}  // namespace detail

}  // namespace vigil
