#pragma once
// The rotating log file as a sink: lines go to <dir>/<prefix>YYYYMMDD<index><suffix>
// through one writer task, and the file is switched
// - to the next index once it holds `size` bytes, looked at on every 100th line;
// - to the same index under the new date once the local date has changed;
// - to a new file of the same name once the name no longer leads to the open file
//   (removed, renamed away, or replaced by another entry).
// The checks run on the caller's thread before its line is queued, so the line that
// finds a reason to switch already goes to the new file, and the logger needs no thread
// beside its writer.
//
// Log files are opened without following links and created 0640, their directory 0750
// (see util/private_file.h). A log file name taken by an entry that is not the agent's
// own file (a symbolic link planted by another user, say) is left alone and reported once
// on standard error; the logger goes on with the next index. When no file can be had
// that way, lines go to standard error until a later rotation check finds one: the agent
// never stops over such a name.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "log/log_file_writer.h"
#include "log/log_sink.h"
#include "util/clock.h"

namespace vigil {

class RotateLogger : public LogSink {
 public:
  // Log files are created readable by the owner's group, never by others.
  static constexpr mode_t kLogFileMode = 0640;
  // Names in a row that may turn out not to be the agent's own files (a planted symbolic
  // link, say) before one open gives up on finding a file.
  static constexpr int kMaxSkippedNames = 16;
  // The size is compared on every 100th line only, as the agent always has: a file may
  // pass the limit by up to 99 lines, and file sizes stay what they were. (The byte count
  // itself is kept in memory, so no line pays for a look at the disk.)
  static constexpr uint64_t kSizeCheckLines = 100;
  // How often the name of the open file is looked up while lines wait for the writer.
  // The look-up is a path walk in the kernel; under a burst of lines one per second is
  // enough to notice a removed file. A line that finds the writer caught up (nothing
  // queued) looks at once: the logger is quiet then, the look-up costs nothing that
  // matters, and a removed file is recreated by the very next line.
  static constexpr std::chrono::seconds kNameCheckPeriod{1};

  // Opens today's newest file (or the next index when it is full). Returns null with `err`
  // set on failure.
  static std::shared_ptr<RotateLogger> Create(std::string dir, std::string prefix, std::string suffix,
                                              int64_t size_bytes, std::string& err, Clock& clock = SystemClock());
  ~RotateLogger() override;

  // Counts the line, runs the checks that are due (which may switch files) and queues it.
  void Write(std::string_view line) override;
  void Flush() override;
  // Ends the checks and stops the writer once it has written what is queued.
  void Stop() override;
  // Writes `text` as one line at `level` with the standard header, timed by the clock.
  void Output(int level, std::string_view text);

  int64_t Index() const { return idx_.load(); }
  // Lines written since the logger was made.
  uint64_t Count() const { return cnt_.load(); }
  // The current file's size when it was opened plus the bytes of the lines queued for it
  // since (lines that race a switch may be counted for the other file).
  int64_t FileBytes() const { return bytes_.load(); }
  const std::string& Dir() const { return dir_; }
  std::string CurrentName() const;

 private:
  enum class Opened { kFile, kNotOwn, kFailed };

  RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size, int64_t idx, Clock& clock);
  // Opens the file of the current index into opened_. A name that is not the agent's own
  // file (a symbolic link, ...) is left alone, reported once on standard error, and the
  // next index is tried, up to kMaxSkippedNames names; then kNotOwn.
  Opened OpenLogf(SysTime now, std::string& err);
  // Makes opened_ the destination of the lines that follow.
  void UseOpened(SysTime now);
  // Lines go to standard error until a later rotation check opens a file.
  void UseStderr();
  void ReportOnce(const std::string& name, const std::string& text);
  // Whether any check is due for the line of `count` (read without the lock).
  bool CheckDue(uint64_t count, int64_t now_ns) const;
  void Check(uint64_t count, SysTime now);
  void Reopen(SysTime now);

  const std::string dir_, prefix_, suffix_;
  const int64_t size_;
  Clock& clock_;
  std::atomic<uint64_t> cnt_{0};
  std::atomic<int64_t> idx_;
  // Read by every caller to see whether a check is due; changed under check_mu_ only.
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> day_begin_ns_{0}, day_end_ns_{0};  // the local date of the file's name
  std::atomic<int64_t> next_name_check_ns_{0};
  std::atomic<bool> on_stderr_{false};
  // Set by Create before the logger is shared; never replaced.
  std::unique_ptr<LogFileWriter> writer_;
  // The checks run one at a time under check_mu_; they alone (and Create, before the
  // logger is shared) touch the members below it.
  std::mutex check_mu_;
  bool stopping_ = false;
  struct File {
    int fd = -1;
    std::string name;
    int64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  File opened_;                     // just opened by OpenLogf, not yet in use
  File current_;                    // the file lines go to (fd owned by the writer); unset on standard error
  std::set<std::string> reported_;  // names already reported as not ours
};

}  // namespace vigil
