#pragma once
// What the spool writer and the spool re-senders share: the file naming, the marks of
// files being written, and the counters.
//
// Spool directories may be writable by other local users, so spool files are opened
// without following links and created private (util/private_file.h). An entry that is a
// symbolic link or otherwise not a regular file is never written or read: the writer and
// the re-senders pass over it and report it once.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "util/clock.h"
#include "util/expiring_map.h"
#include "util/wake_signal.h"

namespace vigil {

// A spool file is named by the Unix second it was started at, in decimal. Parses a name
// the way a signed decimal integer is read; false with an error text otherwise.
bool ParseSpoolName(const std::string& name, int64_t& secs, std::string& err);

// Spool files are readable and writable by their owner only.
inline constexpr mode_t kSpoolFileMode = 0600;
// A name more than this many seconds ahead of now was not started by a sane clock: the
// writer never continues such a file.
inline constexpr int64_t kMaxSpoolNameAhead = 86400;

// Entries already reported as passed over, so that one is reported once rather than at
// every listing. Bounded: past kMax names all are forgotten and may be reported again.
class ReportedNames {
 public:
  // True the first time `key` is given.
  bool First(const std::string& key) {
    std::lock_guard lk(mu_);
    if (names_.size() >= kMax) names_.clear();
    return names_.insert(key).second;
  }

 private:
  static constexpr size_t kMax = 4096;
  std::mutex mu_;
  std::set<std::string> names_;
};

// FileStateMap: which spool files are being written, by base name. One table is shared by
// the spool writer and the re-send tasks of a process. A mark expires an
// hour after it was last set, so a writer that died with a mark set does not keep the
// file from being re-sent.
class FileStates {
 public:
  explicit FileStates(Clock& clock = SystemClock()) : map_(std::chrono::hours(1), std::chrono::hours(10), clock) {}
  void ModifyFileState(const std::string& name, bool writing) { map_.Set(name, writing); }
  bool GetFileState(const std::string& name) { return map_.Get(name).value_or(false); }
  // Given by the writer when it starts a spool file, so that the re-senders look again
  // instead of listing their directory every second.
  WakeSignal& NewFiles() { return new_files_; }

  // Files the writer will never append to again although their split time has not run
  // out: it closed them when delivery worked again. The re-senders take them at once
  // instead of after the split time. Bounded: past kMaxClosed names the oldest are
  // forgotten (such a file is then taken after its split time, as any other).
  void MarkClosed(int64_t name);
  bool IsClosed(int64_t name) const;
  static constexpr size_t kMaxClosed = 4096;

 private:
  ExpiringMap<std::string, bool> map_;
  mutable std::mutex closed_mu_;
  std::set<int64_t> closed_;  // GUARDED_BY(closed_mu_)
  WakeSignal new_files_;
};

struct SpoolCounters {
  // Spool lines that failed to decode when read back, since start.
  std::atomic<int64_t> UnmarshalFailedNum{0};
  // The newest re-send candidate seen at the start of the latest pass of either task.
  std::atomic<int64_t> LatestFileName{0};
};

// The process-wide spool counters.
SpoolCounters& SpoolStats();

}  // namespace vigil
