#pragma once
// The writing side of the spool: batches that could not be delivered are appended, one
// JSON line per sample, to the current file of a spool directory. A file is continued
// while it is at most resend.splittime seconds old; then a new one, named by the current
// Unix second, is started.
//
// A batch counts as spooled only once it is flushed and synced to disk. A batch that
// cannot be made durable (no usable file name yet, the file cannot be opened, a write or
// sync fails) is held in memory and goes first into the next file this writer manages
// to write in that directory.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "config/runtime_config.h"
#include "delivery/spool_files.h"
#include "rpc/transfer_client.h"
#include "util/clock.h"

namespace vigil {

class SpoolWriter {
 public:
  // Held batches of one directory beyond this many samples push out the oldest ones, so
  // a spool that stays unwritable cannot exhaust the agent's memory.
  static constexpr int64_t kMaxHeldSamples = 100000;

  explicit SpoolWriter(FileStates& states, Clock& clock = SystemClock(), const RuntimeConfig& config = ProcessConfig());

  // startToStore: appends the samples of `batch` (which is left as it is) to the current
  // spool file of `dir`. True once they, and any batches held before, are on disk.
  bool startToStore(const std::string& dir, const Batch& batch);
  // Delivery works again: the files written since the last call are closed, so that the
  // re-senders take them now rather than once their split time has run out, and the
  // next batch spooled starts a new file. Cheap when nothing was written.
  void CloseWritten();
  // Writes what is held for `dir`; true when nothing remains held.
  bool FlushHeld(const std::string& dir);

  // getDataFileName: the name of the file to append to, or none.
  std::optional<std::string> getDataFileName(const std::string& dir);
  // StoreThroughBuff: appends the samples, flushes and syncs. False when they may not be
  // on disk.
  bool StoreThroughBuff(const std::string& path, const Batch& batch);

  // The start time of the spool file this writer last created (0: none yet).
  int64_t storeTimeStamp() const { return storeTimeStamp_.load(); }
  int64_t HeldSamples(const std::string& dir) const;

 private:
  bool WriteLocked(const std::string& dir, const Batch& batch);
  void HoldLocked(const std::string& dir, const Batch& batch);
  std::optional<std::string> CreateNamed(const std::string& dir, int64_t now);

  FileStates& states_;
  // resend.splittime in force: seconds a spool file is written to.
  int64_t SplitTime() const;

  Clock& clock_;
  const RuntimeConfig& config_;
  // One writer at a time per process: the batch queue's send and the shutdown drain.
  mutable std::mutex mu_;
  std::atomic<int64_t> storeTimeStamp_{0};
  std::map<std::string, std::deque<Batch>> held_;
  std::map<std::string, int64_t> heldSamples_;
  // Names written since the last CloseWritten (GUARDED_BY(mu_)); `wrote_` says whether
  // there are any without taking the lock.
  std::set<int64_t> written_;
  std::atomic<bool> wrote_{false};
  ReportedNames reported_;  // entries passed over when naming a file
};

}  // namespace vigil
