#include "delivery/batch_queue.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "config/global_config.h"
#include "log/logger.h"
#include "rpc/retry_policy.h"

namespace vigil {

using std::chrono::seconds;

int64_t NextQuietPeriod(int64_t current) {
  if (current <= 0) return 30;
  if (current < 60) return 60;
  if (current < 120) return 120;
  return 300;
}

Duration DrainLimit(int64_t transfer_timeout) { return seconds(std::clamp<int64_t>(transfer_timeout + 1, 2, 10)); }

ReceiveData::ReceiveData(SampleQueue& receiveQueue, BatchSender& sender, SpoolWriter& spool, TransferCounters& counters,
                         Clock& clock, Random& random, const RuntimeConfig& config)
    : receiveQueue_(receiveQueue),
      sender_(sender),
      spool_(spool),
      counters_(counters),
      clock_(clock),
      random_(random),
      config_(config) {}

ReceiveData::~ReceiveData() {
  Stop();
  std::unique_lock lk(doneMu_);
  doneCv_.wait(lk, [&] { return !consumerRunning_ && !timerRunning_; });
}

void ReceiveData::Stop() {
  stop_.request_stop();
  receiveQueue_.Close();
}

void ReceiveData::StoreMetricValue(int64_t queueLen, TaskGroup& tasks) {
  {
    std::lock_guard lk(doneMu_);
    consumerRunning_ = true;
  }
  tasks.Spawn("batch-consumer", [this, queueLen](std::stop_token stop) { RunConsumer(queueLen, stop); });
}

void ReceiveData::RunConsumer(int64_t queueLen, std::stop_token stop) {
  {
    std::lock_guard lk(doneMu_);
    // A drain that has begun saw no consumer running, or is waiting for this one to
    // start: it spools the queue itself. Taking a sample now would leave it in a batch that
    // nobody spools. Checked under the lock the drain waits with, after its stop request.
    if (Stopping()) {
      consumerRunning_ = false;
      doneCv_.notify_all();
      return;
    }
    consumerRunning_ = true;
  }
  // A group stop closes the queue as Stop() does, which wakes the consumer's Pop.
  std::stop_callback on_stop(stop, [this] { Stop(); });
  random_.Reseed();
  Pause(seconds(random_.Int(10)));
  std::fputs("[cache][PackageDataTimer] start consumer data.\n", stdout);
  std::fflush(stdout);
  while (auto m = receiveQueue_.Pop()) {
    if (Stopping()) {
      // Shutting down: everything still queued joins the batch the drain spools.
      std::lock_guard lk(lock_);
      items_.mutable_metricvalues()->AddAllocated(m->release());
      itemsLen_.store(items_.metricvalues_size());
      continue;
    }
    // The producers refilled the queue while this sample was being taken. They already
    // wait while it is full, so the sample is kept; the line only tells that collection
    // outpaces delivery, at most once a minute.
    if (static_cast<int64_t>(receiveQueue_.Size()) >= std::max<int64_t>(queueLen, 1)) NoteQueueFull();
    int64_t n;
    {
      std::lock_guard lk(lock_);
      items_.mutable_metricvalues()->AddAllocated(m->release());
      n = items_.metricvalues_size();
      itemsLen_.store(n);
    }
    if (n >= config_.Current()->package.size) sendData();
  }
  {
    std::lock_guard lk(doneMu_);
    consumerRunning_ = false;
  }
  doneCv_.notify_all();
}

void ReceiveData::NoteQueueFull() {
  ++queueFullSinceReport_;
  const SysTime now = clock_.Now();
  if (lastQueueFullReport_ != SysTime{} && now - lastQueueFullReport_ < kQueueFullReportPeriod) return;
  WARNF("[cache][StoreMetricValue] receiveQueue len exceed! %d times since the last report\n", queueFullSinceReport_);
  queueFullSinceReport_ = 0;
  lastQueueFullReport_ = now;
}

Duration ReceiveData::LongestHold() {
  Duration d{};
  for (int attempt = 1; attempt < RetryPolicy::kAttempts; ++attempt) d += seconds(RetryPolicy::PauseBound(attempt));
  return d;
}

Duration ReceiveData::PackagePeriod(int64_t frequency) {
  if (frequency <= 0) {
    ERRORF("[cache][PackageDataTimer] package.frequency %d is not a positive number of seconds, using 1\n", frequency);
    frequency = 1;
  }
  return SaturatingSeconds(frequency);
}

std::optional<SysTime> ReceiveData::PackageTick(SysTime due, Duration period) {
  if (Stopping()) return std::nullopt;
  if (itemsLen_.load() > 0) sendData();
  if (Stopping()) return std::nullopt;
  SysTime next = SaturatingAdd(due, period);
  // Ticks missed during a long send are dropped, as a ticker does.
  if (SysTime now = clock_.Now(); next <= now) next = SaturatingAdd(now, period);
  return next;
}

void ReceiveData::PackageDataTimer(int64_t frequency, TimerPool& timers) {
  const Duration period = PackagePeriod(frequency);
  const SysTime first = SaturatingAdd(clock_.Now(), period);
  timers.Add(first, [this, period, due = first]() mutable -> std::optional<SysTime> {
    {
      // The destructor and Stop() wait for a round in progress; none begins after a stop.
      std::lock_guard lk(doneMu_);
      if (Stopping()) return std::nullopt;
      timerRunning_ = true;
    }
    std::optional<SysTime> next = PackageTick(due, period);
    {
      std::lock_guard lk(doneMu_);
      timerRunning_ = false;
    }
    doneCv_.notify_all();
    if (next) due = *next;
    return next;
  });
}

bool ReceiveData::Attempts(bool gray, std::atomic<int64_t>& success, std::atomic<int64_t>& failed) {
  // A shutdown does not wait out the pauses, nor begins another retry: the batch goes to
  // the spool instead.
  RetryPolicy retry(random_, [this](Duration d) { return Pause(d); });
  retry.StopBeforeRetry([this] { return Stopping(); });
  const bool ok = retry.Run(
      gray ? counters_.TransferGrayRetryNum : counters_.TransferRetryNum,
      [&](int attempt) { return gray ? sender_.UpdateGary(items_) : sender_.Update(items_, attempt); },
      [&](int attempt, const absl::Status&) {
        failed.fetch_add(1);
        if (gray) {
          ERROR("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
        } else {
          ERROR("[cache][sendData] ReceiveData， sender to transfer failed, retry ", attempt);
        }
      });
  if (ok) success.fetch_add(1);
  return ok;
}

void ReceiveData::sendData() {
  std::unique_lock lk(lock_);
  const int64_t startTime = UnixSeconds(clock_);
  window_.ReqCount.fetch_add(1);
  batched_.fetch_add(items_.metricvalues_size());
  const ConfigPtr cfg = config_.Current();
  const auto& resend = cfg->resend;
  const bool grayOn = !cfg->transfer.gray.empty();

  bool delivered = false;
  if (Quiet(window_.StartSleepTime.load(), window_.SleepTime.load(), startTime)) {
    spool_.startToStore(resend.datadir, items_);
  } else if (!Attempts(false, window_.SuccessCount, window_.FailedCount)) {
    // An interrupted send is spooled whatever resend.enabled says: it was not given
    // its three attempts.
    if (resend.enabled || Stopping()) spool_.startToStore(resend.datadir, items_);
  } else {
    // The servers take batches again: what the spool got meanwhile may go out now.
    spool_.CloseWritten();
    delivered = true;
  }
  if (!Stopping() && delivered == outage_seen_) {
    outage_seen_ = !delivered;
    if (outage_) outage_(delivered);
  }

  if (Quiet(window_.StartSleepTimeGray.load(), window_.SleepTimeGray.load(), startTime)) {
    std::printf("===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, sleep time: %lld\n",
                static_cast<long long>(window_.ReqCount.load()),
                static_cast<long long>(window_.SuccessCountGray.load()),
                static_cast<long long>(window_.FailedCountGray.load()),
                static_cast<long long>(window_.StartSleepTimeGray.load()),
                static_cast<long long>(window_.SleepTimeGray.load()));
    std::fflush(stdout);
    spool_.startToStore(resend.datadirgray, items_);
  } else if (grayOn && !Attempts(true, window_.SuccessCountGray, window_.FailedCountGray)) {
    if (resend.enabled || Stopping()) spool_.startToStore(resend.datadirgray, items_);
  }

  items_.Clear();
  itemsLen_.store(0);
  lk.unlock();
  EvaluateWindow(startTime);
  sends_.fetch_add(1);
}

void ReceiveData::EvaluateWindow(int64_t startTime) {
  SendWindow& w = window_;
  if (w.ReqCount.load() < 10) return;
  auto side = [startTime](std::atomic<int64_t>& failed, std::atomic<int64_t>& success, std::atomic<int64_t>& start,
                          std::atomic<int64_t>& len) {
    if (failed.load() > 0 && startTime - start.load() > len.load()) {
      if (success.load() == 0) {
        start.store(startTime);
        len.store(NextQuietPeriod(len.load()));
      } else {
        start.store(0);
        len.store(0);
      }
    }
  };
  side(w.FailedCount, w.SuccessCount, w.StartSleepTime, w.SleepTime);
  side(w.FailedCountGray, w.SuccessCountGray, w.StartSleepTimeGray, w.SleepTimeGray);
  w.ReqCount.store(0);
  w.SuccessCount.store(0);
  w.FailedCount.store(0);
  w.SuccessCountGray.store(0);
  w.FailedCountGray.store(0);
}

int64_t ReceiveData::SpoolForShutdownLocked() {
  while (auto m = receiveQueue_.TryPop()) items_.mutable_metricvalues()->AddAllocated(m->release());
  const int64_t n = items_.metricvalues_size();
  if (n == 0) return 0;
  const ConfigPtr cfg = config_.Current();
  bool ok = spool_.startToStore(cfg->resend.datadir, items_);
  if (!cfg->transfer.gray.empty()) ok = spool_.startToStore(cfg->resend.datadirgray, items_) && ok;
  if (ok) {
    INFOF("[cache][Drain] %d samples written to the spool at shutdown\n", n);
  } else {
    ERRORF("[cache][Drain] %d samples could not be written to the spool at shutdown\n", n);
  }
  items_.Clear();
  itemsLen_.store(0);
  return ok ? n : 0;
}

int64_t ReceiveData::Drain(Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Stop();
  {
    // The consumer moves what is left in the queue into the batch and ends.
    std::unique_lock lk(doneMu_);
    doneCv_.wait_until(lk, deadline, [&] { return !consumerRunning_; });
  }
  // Waits for a send in progress to end, within the limit.
  // Polled rather than a timed lock: ThreadSanitizer does not follow timed locks, and this
  // wait happens once, at shutdown.
  bool locked = lock_.try_lock();
  while (!locked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    locked = lock_.try_lock();
  }
  if (locked) {
    int64_t n = SpoolForShutdownLocked();
    lock_.unlock();
    return n;
  }
  // A send is still running (a call that has not reached its deadline): its batch stays
  // with it, the samples still queued are saved.
  ERROR("[cache][Drain] a send was still running at the end of the shutdown limit");
  Batch rest;
  while (auto m = receiveQueue_.TryPop()) rest.mutable_metricvalues()->AddAllocated(m->release());
  if (rest.metricvalues_size() == 0) return 0;
  const ConfigPtr cfg = config_.Current();
  bool ok = spool_.startToStore(cfg->resend.datadir, rest);
  if (!cfg->transfer.gray.empty()) ok = spool_.startToStore(cfg->resend.datadirgray, rest) && ok;
  return ok ? rest.metricvalues_size() : 0;
}

}  // namespace vigil
