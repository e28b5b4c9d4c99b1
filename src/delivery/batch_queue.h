#pragma once
// The batch queue between the collection scheduler and the transfer client
// (ReceiveDataCache). One consumer packs samples from the bounded queue into a batch,
// sent when it reaches package.size or when the packaging timer fires. A send makes up
// to three attempts to the main transfer servers and, with a gray cluster configured,
// to the gray ones; what cannot be delivered is spooled. After a window of ten sends with
// failures and no delivery, a side stops trying for a quiet period (30, 60, 120, then 300
// seconds) and spools every batch at once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "config/runtime_config.h"
#include "delivery/spool_writer.h"
#include "metric/sample_queue.h"
#include "rpc/transfer_client.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/task_group.h"
#include "util/timer_pool.h"

namespace vigil {

// The state of the sending side, shown by the statistics and read by tests.
struct SendWindow {
  std::atomic<int64_t> ReqCount{0};
  std::atomic<int64_t> SuccessCount{0}, FailedCount{0};
  std::atomic<int64_t> SuccessCountGray{0}, FailedCountGray{0};
  std::atomic<int64_t> StartSleepTime{0}, SleepTime{0};
  std::atomic<int64_t> StartSleepTimeGray{0}, SleepTimeGray{0};
};

// 0 -> 30 -> 60 -> 120 -> 300 -> 300.
int64_t NextQuietPeriod(int64_t current);

// How long the shutdown drain may take: one call in flight may need transfer.timeout, plus
// a second for the spool; between 2 and 10 seconds.
Duration DrainLimit(int64_t transfer_timeout);

// The batch queue (the system's name for it is ReceiveData).
class ReceiveData {
 public:
  ReceiveData(SampleQueue& receiveQueue, BatchSender& sender, SpoolWriter& spool,
              TransferCounters& counters = TransferStats(), Clock& clock = SystemClock(),
              Random& random = ProcessRandom(), const RuntimeConfig& config = ProcessConfig());
  // Ends the consumer and the timer (closing the sample queue) and waits for them.
  ~ReceiveData();
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Starts the consumer (StoreMetricValue) as a task of `tasks`; RunConsumer is the task
  // body, for callers that run it themselves. A stop of the group stops it as Stop() does;
  // the agent stops it with Drain instead, after the producers have ended.
  void StoreMetricValue(int64_t queueLen, TaskGroup& tasks);
  void RunConsumer(int64_t queueLen, std::stop_token stop = {});
  // Adds the packaging timer to `timers` (on this queue's clock): every `frequency`
  // seconds it sends the batch in hand. The pool must stop, or this queue be stopped,
  // before the queue is destroyed; a round in progress is waited for, and none begins
  // after the stop.
  void PackageDataTimer(int64_t frequency, TimerPool& timers);

  // Sends the current batch (called by the consumer and the timer).
  void sendData();

  // The first step of the shutdown: sends in progress end without further pauses or
  // attempts, and the consumer keeps taking samples from the queue into the batch
  // without sending, so producers that are still pushing are not held up.
  void BeginDrain() { stop_.request_stop(); }

  // The shutdown drain: stops taking new samples, lets a send in progress end without
  // further pauses or attempts, and writes the batch in hand and the samples still
  // queued to the spool (to the gray spool as well when a gray cluster is configured).
  // Gives up after `limit`. Returns the number of samples written.
  int64_t Drain(Duration limit);

  // Ends the consumer and the timer at their next wake-up without spooling anything.
  void Stop();

  // Told (from the sending thread) when the main servers stop taking batches, with false
  // at the first batch that is not delivered (spooled or dropped; a shutdown's aside), and
  // when they take them again, with true at the first delivery after that. Set before the
  // consumer and the timer start.
  void OnOutage(std::function<void(bool ended)> outage) { outage_ = std::move(outage); }
  // The longest the batch queue keeps its samples in memory before a delivery or the
  // spool: a send's pauses between its attempts.
  static Duration LongestHold();

  SendWindow& Window() { return window_; }
  // Sends completed since start.
  int64_t Sends() const { return sends_.load(); }
  // Samples packed into batches since start, delivered or spooled: what this agent
  // produces, the measure the spool re-send is paced by.
  int64_t Batched() const { return batched_.load(); }
  int64_t ItemsLen() const { return itemsLen_.load(); }

 private:
  bool Quiet(int64_t start, int64_t len, int64_t now) const { return start > 0 && len > 0 && now - start < len; }
  // Up to three attempts; true when delivered.
  bool Attempts(bool gray, std::atomic<int64_t>& success, std::atomic<int64_t>& failed);
  void EvaluateWindow(int64_t startTime);
  // False when the pause ended because of a stop.
  bool Pause(Duration d) { return clock_.SleepFor(d, stop_.get_token()); }
  bool Stopping() const { return stop_.stop_requested(); }
  // package.frequency as a period (logs and uses 1 s when it is not positive).
  static Duration PackagePeriod(int64_t frequency);
  // One round of the packaging timer due at `due`: sends the batch in hand, if any; returns
  // when the next round is due, or nothing once the queue is stopping.
  std::optional<SysTime> PackageTick(SysTime due, Duration period);
  int64_t SpoolForShutdownLocked();
  // Counts a sample taken while the queue was full again; reports the count at most once
  // per kQueueFullReportPeriod. Consumer task only.
  void NoteQueueFull();
  static constexpr Duration kQueueFullReportPeriod = std::chrono::minutes(1);

  SampleQueue& receiveQueue_;
  BatchSender& sender_;
  SpoolWriter& spool_;
  TransferCounters& counters_;
  Clock& clock_;
  Random& random_;
  const RuntimeConfig& config_;
  std::function<void(bool)> outage_;
  bool outage_seen_ = false;  // guarded by lock_: a batch was not delivered since the last that was

  // Guards items; held for the whole of a send.
  std::mutex lock_;
  Batch items_;
  std::atomic<int64_t> itemsLen_{0};
  std::atomic<int64_t> sends_{0};
  std::atomic<int64_t> batched_{0};
  SendWindow window_;

  // Consumer task only.
  int64_t queueFullSinceReport_ = 0;
  SysTime lastQueueFullReport_{};

  std::stop_source stop_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool consumerRunning_ = false;
  bool timerRunning_ = false;
};

}  // namespace vigil
