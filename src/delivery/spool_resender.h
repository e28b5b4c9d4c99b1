#pragma once
// The re-send side of the spool (the fill-point re-send): one task per spool directory
// takes the files that are no longer being written, newest first, sends each in chunks
// of 1000 samples (while paced, each chunk in requests of 100) and deletes it once all of
// it has gone out. Files older than
// resend.retentiontime are deleted unsent. A file under a path containing "gray" goes to
// the gray transfer servers.
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "delivery/resend_pace.h"
#include "delivery/spool_files.h"
#include "rpc/transfer_client.h"
#include "util/clock.h"
#include "util/random.h"

namespace vigil {

class SpoolResender {
 public:
  static constexpr int kChunk = static_cast<int>(ResendPace::kChunk);
  static constexpr int64_t kWaitTime = 33;  // pauses are 0 to 32 seconds

  SpoolResender(BatchSender& sender, FileStates& states, SpoolCounters& spool = SpoolStats(),
                TransferCounters& counters = TransferStats(), Clock& clock = SystemClock(),
                Random& random = ProcessRandom(), const RuntimeConfig& config = ProcessConfig());

  // A re-send task that finds nothing to do lists its directory again after at most this
  // long, even when no file falls due and the writer gives no signal (a file put there by
  // another process, a reloaded split or retention time).
  static constexpr Duration kSafetyScan = std::chrono::minutes(1);

  // The re-send task of `dir` (the system's name for it is FillPointTimmer). A pass starts
  // one second after the previous one ended, or later when no file can become due before:
  // the task then sleeps until the next file turns a candidate or expires, the writer
  // starts a new file, or kSafetyScan has passed. Runs until `stop` or Stop().
  void FillPointTimmer(const std::string& dir, std::stop_token stop = {});
  // When the next pass over `dir` is due, from its listing at `now`: one second after
  // `now` while candidates remain, else the earliest time a file turns a candidate or
  // expires, at most kSafetyScan after `now`. Lists silently.
  SysTime NextPassDue(SysTime now, const std::string& dir);
  // One pass of the task.
  void ResendPass(const std::string& dir);

  // getFileNameArr: deletes files older than the retention time and returns the
  // numbers of the files to re-send (older than the split time, not being written),
  // ascending.
  std::vector<int64_t> getFileNameArr(int64_t nowTime, const std::string& dir);
  // ReadThroughBuff: re-sends one file; true when all of it was delivered and the file
  // removed.
  bool ReadThroughBuff(const std::string& path) { return ResendFile(path, pace_ != nullptr) == Resent::kDelivered; }
  // sendData: up to three attempts for one chunk; `direct` is "gray" or empty.
  bool sendData(Batch& chunk, const std::string& direct);
  // persistentSend: retries the chunk while the newest main candidate is unchanged;
  // false as soon as a newer file is waiting.
  bool persistentSend(Batch& chunk, const std::string& direct, int64_t waitTime) {
    return PersistentSend(chunk, direct, waitTime, pace_ != nullptr);
  }

  // Paces the chunks of both tasks (see delivery/resend_pace.h); none when null. Set
  // before the tasks start; the pace must outlive them. The pace is not kept once the
  // oldest file waiting has reached half the retention time: it must never be the reason
  // a file is deleted unsent.
  void SetPace(ResendPace* pace) { pace_ = pace; }

  // Ends the task, and any pause or persistent send in it, at the next check.
  void Stop() { stop_.request_stop(); }

 private:
  enum class Resent {
    kDelivered,     // sent whole and removed
    kNotDelivered,  // the servers did not take it: the pass ends, the file stays
    kUnopenable,    // not a file this task may open: skipped, the pass goes on
  };
  Resent ResendFile(const std::string& path, bool paced);
  // sendData after the pace's wait, when `paced`: then in pieces of ResendPace::kPiece,
  // each after its own wait, the delivered ones leaving `chunk`; tells the pace how each went.
  bool Send(Batch& chunk, const std::string& direct, bool paced);
  bool PersistentSend(Batch& chunk, const std::string& direct, int64_t waitTime, bool paced);

  // False when the pause ended because of a stop.
  bool Pause(Duration d) { return clock_.SleepFor(d, stop_.get_token()); }
  bool Stopping() const { return stop_.stop_requested(); }

  BatchSender& sender_;
  FileStates& states_;
  SpoolCounters& spool_;
  TransferCounters& counters_;
  Clock& clock_;
  Random& random_;
  const RuntimeConfig& config_;
  ResendPace* pace_ = nullptr;
  std::stop_source stop_;
  ReportedNames reported_;  // entries passed over by the listing or the open
};

}  // namespace vigil
