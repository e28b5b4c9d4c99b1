#include "log/rotate_logger.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

#include "log/log_line.h"
#include "log/log_name.h"
#include "log/std_logger.h"
#include "util/private_file.h"

namespace vigil {
namespace {

int64_t Nanos(SysTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// The local midnight that begins the day of `t`, `days` days later.
int64_t LocalMidnightNanos(SysTime t, int days) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday += days;
  tm.tm_isdst = -1;  // whatever holds at that midnight
  return Nanos(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

}  // namespace

RotateLogger::RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size, int64_t idx,
                           Clock& clock)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      size_(size),
      clock_(clock),
      idx_(idx) {}

RotateLogger::~RotateLogger() {
  Stop();
  if (opened_.fd >= 0) ::close(opened_.fd);
}

std::shared_ptr<RotateLogger> RotateLogger::Create(std::string dir, std::string prefix, std::string suffix,
                                                   int64_t size_bytes, std::string& err, Clock& clock) {
  if (dir.empty()) dir = ".";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  const SysTime now = clock.Now();
  int64_t start_idx = 0;
  std::string pattern = TodayLogPrefix(dir, prefix, now) + "*";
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
  switch (r->OpenLogf(now, err)) {
    case Opened::kFile:
      r->UseOpened(now);
      break;
    case Opened::kNotOwn:
      // Entries planted under the log file names must not stop the agent: it logs to
      // standard error and tries the next index at the next size check.
      r->UseStderr();
      break;
    case Opened::kFailed:
      return nullptr;
  }
  return r;
}

std::string RotateLogger::CurrentName() const { return LogName(dir_, prefix_, suffix_, idx_.load(), clock_.Now()); }

RotateLogger::Opened RotateLogger::OpenLogf(SysTime now, std::string& err) {
  if (absl::Status st = MakePrivateDir(dir_); !st.ok()) {
    err = std::string(st.message());
    return Opened::kFailed;
  }
  for (int skipped = 0;; ++skipped) {
    std::string name = LogName(dir_, prefix_, suffix_, idx_.load(), now);
    absl::StatusOr<int> fd = OpenForAppend(name, kLogFileMode);
    if (fd.ok()) {
      struct stat st {};
      ::fstat(*fd, &st);  // cannot fail on an open descriptor
      opened_ = File{*fd, std::move(name), st.st_size, st.st_dev, st.st_ino};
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

void RotateLogger::UseOpened(SysTime now) {
  File f = std::exchange(opened_, File{});
  if (!writer_) {
    writer_ = std::make_unique<LogFileWriter>(f.fd, true);
  } else if (!writer_->SwitchTo(f.fd, true)) {
    ::close(f.fd);  // stopped meanwhile
    return;
  }
  const int64_t t = Nanos(now);
  // A line racing this switch may be counted for the other file: the count is a size
  // limit, exact to a few lines.
  bytes_.store(f.size);
  day_begin_ns_.store(LocalMidnightNanos(now, 0));
  day_end_ns_.store(LocalMidnightNanos(now, 1));
  next_name_check_ns_.store(t + std::chrono::nanoseconds(kNameCheckPeriod).count());
  on_stderr_.store(false);
  current_ = std::move(f);
}

void RotateLogger::UseStderr() {
  STDLOGF("[log][OpenLogf] no log file of %s could be opened; logging to standard error until the next rotation", dir_);
  // Only at the start: a failed reopen later keeps the current file.
  writer_ = std::make_unique<LogFileWriter>(STDERR_FILENO, false);
  current_ = File{};
  on_stderr_.store(true);
  // The name looked up in this state carries the date, so no date check is needed.
  day_begin_ns_.store(INT64_MIN);
  day_end_ns_.store(INT64_MAX);
}

bool RotateLogger::CheckDue(uint64_t count, int64_t now_ns) const {
  if (count % kSizeCheckLines == 0 &&
      (on_stderr_.load(std::memory_order_relaxed) || bytes_.load(std::memory_order_relaxed) >= size_)) {
    return true;
  }
  if (now_ns < day_begin_ns_.load(std::memory_order_relaxed) || now_ns >= day_end_ns_.load(std::memory_order_relaxed)) {
    return true;
  }
  return writer_->Queued() == 0 || now_ns >= next_name_check_ns_.load(std::memory_order_relaxed);
}

void RotateLogger::Reopen(SysTime now) {
  std::string err;
  if (OpenLogf(now, err) == Opened::kFile) UseOpened(now);
}

void RotateLogger::Check(uint64_t count, SysTime now) {
  const int64_t t = Nanos(now);
  const bool size_check = count % kSizeCheckLines == 0;
  const bool name_check = writer_->Queued() == 0 || t >= next_name_check_ns_.load();
  if (name_check) next_name_check_ns_.store(t + std::chrono::nanoseconds(kNameCheckPeriod).count());
  struct stat st {};
  if (on_stderr_.load()) {
    // The current name is known not to be ours: the next index at each size check, else
    // a new file once the name is gone.
    if (size_check) {
      idx_.fetch_add(1);
      Reopen(now);
    } else if (name_check && ::lstat(CurrentName().c_str(), &st) != 0 && errno == ENOENT) {
      Reopen(now);
    }
    return;
  }
  if (size_check && bytes_.load() >= size_) {
    idx_.fetch_add(1);
    Reopen(now);
    return;
  }
  if (t < day_begin_ns_.load() || t >= day_end_ns_.load()) {
    Reopen(now);  // the same index under the new date
    return;
  }
  if (!name_check) return;
  // A name that is gone gets a new file; so does one that now leads elsewhere: renamed
  // away and replaced, or an entry put in place of ours, which is left alone (the open
  // refuses it and the next index is used).
  if (::lstat(current_.name.c_str(), &st) != 0) {
    if (errno == ENOENT) Reopen(now);
  } else if (!S_ISREG(st.st_mode) || st.st_dev != current_.dev || st.st_ino != current_.ino) {
    Reopen(now);
  }
}

void RotateLogger::Write(std::string_view line) {
  const uint64_t n = cnt_.fetch_add(1) + 1;
  const SysTime now = clock_.Now();
  if (CheckDue(n, Nanos(now))) {
    std::lock_guard lk(check_mu_);
    if (!stopping_) Check(n, now);
  }
  bytes_.fetch_add(static_cast<int64_t>(line.size()), std::memory_order_relaxed);
  writer_->TryWrite(line);
}

void RotateLogger::Output(int level, std::string_view text) {
  Write(FormatLine("", kLstdFlags, level, clock_.Now(), text));
}

void RotateLogger::Flush() {
  if (writer_) writer_->Flush();
}

void RotateLogger::Stop() {
  {
    std::lock_guard lk(check_mu_);
    stopping_ = true;  // no check after this one: no file is opened any more
  }
  if (writer_) writer_->Stop();
}

}  // namespace vigil
