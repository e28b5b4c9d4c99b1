#include "log/logger.h"
#include "log/log_to_stderr.h"
#include "log/std_logger.h"
#include "util/private_file.h"
#include "util/task_group.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vigil {
namespace {

struct tm LocalTm(SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are ignored
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view LevelTag(int level) {
  static constexpr std::string_view tags[] = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};
  if (level < 0 || level > 6) return "";
  return tags[level];
}

int LevelFromName(std::string_view name) {
  if (name == "DEBUG" || name == "debug") return kDebug;
  if (name == "INFO" || name == "info") return kInfo;
  if (name == "WARN" || name == "warn") return kWarn;
  if (name == "ERROR" || name == "error") return kError;
  return kInfo;
}

std::string FormatHeader(std::string_view prefix, int flag, int level, SysTime now) {
  std::string h(prefix);
  if (flag & (kLdate | kLtime)) {
    struct tm tm = LocalTm(now);
    if (flag & kLdate) h += fmt::format("[{}-{:02d}-{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (flag & kLtime) {
      std::string micro;
      if (flag & kLmicroseconds) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
        if (us < 0) us += 1000000;
        micro = fmt::format(".{}", us);
      }
      h += fmt::format("{:02d}:{:02d}:{:02d}{}] ", tm.tm_hour, tm.tm_min, tm.tm_sec, micro);
    }
  }
  if (flag & kLlevel) h += LevelTag(level);
  return h;
}

std::string TodayLogPrefix(const std::string& dir, const std::string& prefix, SysTime now) {
  struct tm tm = LocalTm(now);
  return fmt::format("{}/{}{}{:02d}{:02d}", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t idx,
                    SysTime now) {
  return fmt::format("{}{}{}", TodayLogPrefix(dir, prefix, now), idx, suffix);
}

bool ParseIdx(const std::string& filename, const std::string& dir, const std::string& prefix, const std::string& suffix,
              int64_t& idx, std::string& err) {
  std::string rest = filename;
  if (!dir.empty()) {
    if (filename.find(dir) == std::string::npos) {
      err = "invalid log filename";
      return false;
    }
    rest = filename.size() > dir.size() ? filename.substr(dir.size() + 1) : std::string();
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(prefix + "[0-9]{8}(.*)" + suffix, opts);
  std::string group;
  if (!re.ok() || re.NumberOfCapturingGroups() != 1 || !RE2::PartialMatch(rest, re, &group)) {
    err = "parse idx failed: invalid format";
    return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(group.c_str(), &end, 10);
  if (group.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
    err = fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", group);
    return false;
  }
  idx = v;
  return true;
}

// ---- plain logger ----

Logger::Logger(int fd, bool owns_fd, std::string prefix, int flag, Clock& clock)
    : prefix_(std::move(prefix)),
      flag_(flag),
      clock_(clock),
      fd_(fd),
      owns_fd_(owns_fd),
      buf_(std::make_unique<BoundedQueue<std::string>>(1000)) {
  writer_ = std::thread([this] {
    SetThreadName("log-writer");
    RealWrite();
  });
}

std::unique_ptr<Logger> Logger::Direct(int fd, std::string prefix, int flag) {
  auto l = std::unique_ptr<Logger>(new Logger(nullptr, std::move(prefix), flag));
  l->fd_ = fd;
  l->direct_ = true;
  return l;
}

Logger::Logger(std::shared_ptr<RotateLogger> rotate, std::string prefix, int flag)
    : prefix_(std::move(prefix)), flag_(flag), clock_(SystemClock()), rotate_(std::move(rotate)) {}

Logger::~Logger() {
  if (rotate_) {
    rotate_->Stop();
  } else {
    Stop();
  }
}

void Logger::SetOutputLevel(int level) {
  std::lock_guard lk(mu_);
  level_.store(level);
  if (rotate_) rotate_->SetLevel(level);
}

void Logger::RealWrite() {
  while (auto line = buf_->Pop()) {
    std::lock_guard lk(mu_);
    WriteAll(fd_, *line);
  }
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

bool Logger::TryOutput(int level, std::string_view text) {
  if (level < Level()) return true;
  std::string line = FormatHeader(prefix_, flag_, level, clock_.Now());
  line.append(text);
  if (!text.empty() && text.back() != '\n') line.push_back('\n');
  if (direct_) {
    std::lock_guard lk(mu_);
    if (direct_stopped_) return false;
    WriteAll(fd_, line);
    return true;
  }
  return buf_->Push(line);
}

void Logger::Output(int level, std::string_view text) {
  if (rotate_) {
    rotate_->Output(level, text);
    return;
  }
  TryOutput(level, text);
}

void Logger::Stop() {
  if (direct_) {
    std::lock_guard lk(mu_);
    direct_stopped_ = true;
    return;
  }
  if (!buf_) return;
  std::call_once(stopped_, [this] {
    buf_->Close();
    if (writer_.joinable()) {
      if (writer_.get_id() == std::this_thread::get_id()) {
        writer_.detach();
      } else {
        writer_.join();
      }
    }
  });
}

// ---- rotating file ----

RotateLogger::RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size, int64_t idx,
                           Clock& clock)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      size_(size),
      clock_(clock),
      idx_(idx) {}

RotateLogger::~RotateLogger() { Stop(); }

std::shared_ptr<RotateLogger> RotateLogger::Create(std::string dir, std::string prefix, std::string suffix,
                                                   int64_t size_bytes, std::string& err, Clock& clock) {
  if (dir.empty()) dir = ".";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  int64_t start_idx = 0;
  std::string pattern = TodayLogPrefix(dir, prefix, clock.Now()) + "*";
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    globfree(&g);
    err = "syntax error in pattern";
    return nullptr;
  }
  std::string chosen;
  int64_t chosen_mtime = 0;
  off_t chosen_size = 0;
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    // A link or another entry that is not our file is never continued, so not chosen.
    absl::StatusOr<int> fd = OpenExisting(g.gl_pathv[i], O_RDONLY);
    if (!fd.ok()) continue;
    struct stat st {};
    bool ok = ::fstat(*fd, &st) == 0;
    ::close(*fd);
    if (!ok) continue;
    if (chosen.empty() || st.st_mtime >= chosen_mtime) {
      chosen = g.gl_pathv[i];
      chosen_mtime = st.st_mtime;
      chosen_size = st.st_size;
    }
  }
  globfree(&g);
  if (!chosen.empty()) {
    int64_t idx = 0;
    std::string perr;
    if (!ParseIdx(chosen, dir, prefix, suffix, idx, perr)) idx = 0;
    start_idx = chosen_size > size_bytes ? idx + 1 : idx;
  }

  std::shared_ptr<RotateLogger> r(new RotateLogger(dir, prefix, suffix, size_bytes, start_idx, clock));
  switch (r->OpenLogf(err)) {
    case Opened::kFile:
      r->SetLogf(r->opened_fd_);
      break;
    case Opened::kNotOwn:
      // Entries planted under the log file names must not stop the agent: it logs to
      // standard error and tries the next index at the next size check.
      r->SetStderr();
      break;
    case Opened::kFailed:
      return nullptr;
  }
  return r;
}

std::string RotateLogger::CurrentName() const { return LogName(dir_, prefix_, suffix_, idx_.load(), clock_.Now()); }

RotateLogger::Opened RotateLogger::OpenLogf(std::string& err) {
  if (absl::Status st = MakePrivateDir(dir_); !st.ok()) {
    err = std::string(st.message());
    return Opened::kFailed;
  }
  for (int skipped = 0;; ++skipped) {
    std::string name = CurrentName();
    absl::StatusOr<int> fd = OpenForAppend(name, kLogFileMode);
    if (fd.ok()) {
      opened_fd_ = *fd;
      return Opened::kFile;
    }
    err = std::string(fd.status().message());
    if (!IsNotOwnFile(fd.status())) return Opened::kFailed;
    ReportOnce(name, Sprintf("[log][OpenLogf] %s; going on with the next log file", err));
    if (skipped + 1 >= kMaxSkippedNames) return Opened::kNotOwn;
    idx_.fetch_add(1);
  }
}

void RotateLogger::ReportOnce(const std::string& name, const std::string& text) {
  if (reported_.size() >= 1024) reported_.clear();  // bounded; a name may then be reported again
  if (reported_.insert(name).second) STDLOG(text);
}

void RotateLogger::SetLogf(int fd) {
  logf_ = fd;
  on_stderr_ = false;
  auto inner = std::make_shared<Logger>(fd, true, "", kLstdFlags, clock_);
  inner->SetOutputLevel(level_.load());
  auto old = inner_.exchange(inner);
  if (old) old->Stop();  // writes what it has queued and closes the old file
}

void RotateLogger::SetStderr() {
  STDLOGF("[log][OpenLogf] no log file of %s could be opened; logging to standard error until the next rotation", dir_);
  logf_ = -1;
  on_stderr_ = true;
  auto inner = std::make_shared<Logger>(STDERR_FILENO, false, "", kLstdFlags, clock_);
  inner->SetOutputLevel(level_.load());
  auto old = inner_.exchange(inner);
  if (old) old->Stop();
}

void RotateLogger::SetLevel(int level) {
  level_.store(level);
  if (auto in = inner_.load()) in->SetOutputLevel(level);
}

void RotateLogger::Output(int level, std::string_view text) {
  uint64_t n = cnt_.fetch_add(1) + 1;
  {
    // The rotation check runs on the caller's thread before the line is handed on, as the
    // caller would wait for a rotation task to take the count.
    std::lock_guard lk(check_mu_);
    if (!stopping_) Check(n);
  }
  // A line that meets a writer stopped by a file switch goes to the new writer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto in = inner_.load();
    if (!in || in->TryOutput(level, text)) return;
  }
}

void RotateLogger::Reopen() {
  std::string err;
  if (OpenLogf(err) == Opened::kFile) SetLogf(opened_fd_);
}

void RotateLogger::Check(uint64_t count) {
  if (on_stderr_) {
    // The current name is known not to be ours: a new file once it is gone, else the next
    // index at each size check.
    struct stat st {};
    if (count % 100 == 0) {
      idx_.fetch_add(1);
      Reopen();
    } else if (::lstat(CurrentName().c_str(), &st) != 0 && errno == ENOENT) {
      Reopen();
    }
    return;
  }
  if (count % 100 != 0) {
    // A name that is gone gets a new file; so does one that is no longer a regular file
    // (an entry put in place of ours, which is left alone: the next index is used).
    struct stat st {};
    if (::lstat(CurrentName().c_str(), &st) != 0 ? errno == ENOENT : !S_ISREG(st.st_mode)) Reopen();
    return;
  }
  struct stat st {};
  if (::fstat(logf_, &st) != 0) return;
  if (st.st_size >= size_) {
    idx_.fetch_add(1);
    Reopen();
  }
}

void RotateLogger::Stop() {
  std::call_once(stopped_, [this] {
    {
      std::lock_guard lk(check_mu_);
      stopping_ = true;  // no check after this one: no file is opened any more
    }
    if (auto in = inner_.load()) in->Stop();
  });
}

// ---- process-wide loggers ----

namespace {
// Never destroyed: detached tasks may log while the process exits.
SharedSlot<Logger>& g_logger = *new SharedSlot<Logger>();
std::mutex g_init_mu;
std::mutex g_default_mu;  // one default logger even when several tasks log first
}  // namespace

std::shared_ptr<Logger> Glogger() { return g_logger.load(); }

Logger& Std() {
  static Logger* std_logger = Logger::Direct(STDERR_FILENO, "", kLstdFlags).release();  // lives for the process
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
  auto rotate = RotateLogger::Create(dir, prefix, suffix, size_mb * 1048576, err, clock);
  if (!rotate) return false;
  auto front = std::make_shared<Logger>(rotate, prefix, kLstdFlags);
  front->SetOutputLevelString(level);
  // Publish the new logger before stopping the old one, so no caller meets a stopped
  // logger with nowhere to go.
  auto old = g_logger.exchange(front);
  if (old && old->IsRotating()) old->Rotating()->Stop();
  return true;
}

absl::Status InitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size_mb, std::string level) {
  std::string err;
  if (!TryInitLogger(std::move(dir), std::move(prefix), std::move(suffix), size_mb, std::move(level), err)) {
    return absl::UnavailableError("Init Logger fail: " + err);
  }
  return absl::OkStatus();
}

namespace {

// A logger for code that logs before the file logger exists (tests, tools): the default
// files, or standard error when they cannot be opened.
std::shared_ptr<Logger> DefaultGlogger(const std::string& level) {
  std::lock_guard lk(g_default_mu);
  if (auto g = g_logger.load()) return g;
  if (absl::Status st = InitLogger("", "", "", 50, level); !st.ok()) {
    std::fprintf(stderr, "%s, logging to standard error\n", std::string(st.message()).c_str());
    auto fallback = std::make_shared<Logger>(STDERR_FILENO, false, "", kLstdFlags);
    fallback->SetOutputLevelString(level);
    g_logger.store(fallback);
  }
  return g_logger.load();
}

}  // namespace

void LogToStandardError(const std::string& level) {
  auto logger = std::make_shared<Logger>(STDERR_FILENO, false, "", kLstdFlags);
  logger->SetOutputLevelString(level);
  std::lock_guard lk(g_init_mu);
  auto old = g_logger.exchange(logger);
  if (old && old->IsRotating()) old->Rotating()->Stop();
}

void SetLogLevel(const std::string& level) { DefaultGlogger(level)->SetOutputLevelString(level); }

namespace detail {
std::shared_ptr<Logger> EnsureGlogger() {
  auto g = g_logger.load();
  if (g) return g;
  return DefaultGlogger("DEBUG");
}
}  // namespace detail

}  // namespace vigil
