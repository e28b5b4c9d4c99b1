#pragma once
// The delivery half of the agent: the name service that finds the transfer and heartbeat
// servers, their connection pools, the transfer client, the sample queue, the batch queue
// with its spool, and the spool re-senders. Owned by the Agent; the end-to-end delivery
// tests build it on its own.
#include <cstdint>
#include <functional>
#include <string>

#include "config/runtime_config.h"
#include "delivery/batch_queue.h"
#include "delivery/spool_files.h"
#include "delivery/spool_resender.h"
#include "delivery/spool_writer.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "discovery/zk_conn.h"
#include "metric/sample_queue.h"
#include "rpc/grpc_cache.h"
#include "rpc/name_container_source.h"
#include "rpc/transfer_client.h"
#include "rpc/transfer_counters.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/task_group.h"
#include "util/timer_pool.h"

namespace vigil {

struct DeliveryOptions {
  // The configuration in force, read at each use (addresses, timeouts, spool settings).
  RuntimeConfig* config = &ProcessConfig();
  std::string token;          // the transfer access token
  size_t queue_capacity = 1;  // samples between the collectors and the batch queue
  NameServiceOptions names;
  ZkOptions zk;
  Clock* clock = &SystemClock();
  Random* random = &ProcessRandom();
  TransferCounters* counters = &TransferStats();
  SpoolCounters* spool_counters = &SpoolStats();
  // Paces the spool's re-send by the rate this agent produces samples (see
  // delivery/resend_pace.h). Off, re-sends go out between the random pauses alone.
  bool pace_resends = true;
  // Samples the agent sends outside its batches (plugin reports), counted with the
  // batches' as what the agent produces; none when empty.
  std::function<int64_t()> other_samples;
};

// Every periodic job of the delivery runs on the TimerPool its Start* calls are given,
// which runs on the delivery's clock and stops before the delivery is destroyed.
class Delivery {
 public:
  explicit Delivery(DeliveryOptions options);
  // Stops every task of the delivery half and waits for them.
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Fills the name container from ZooKeeper (blocking, as the transfer servers must be
  // known before the first send) and adds its refresh to `timers`.
  void StartNames(TimerPool& timers);
  // Adds the expiry jobs of the transfer and heartbeat pools to `timers`.
  void StartPoolExpiry(TimerPool& timers);
  // Starts the batch consumer (`queue_len` is package.queuelen) and adds its packaging
  // timer (period `package_frequency` seconds) to `timers`.
  void StartSending(int64_t queue_len, int64_t package_frequency, TimerPool& timers);
  // Starts a spool re-sender for `datadir` and, when not empty, for `datadirgray`.
  void StartResending(const std::string& datadir, const std::string& datadirgray);

  // The shutdown drain: the batch in hand and the samples still queued go to the spool
  // within `limit`. Call after the producers have stopped. Returns the samples written.
  int64_t Drain(Duration limit);
  // Stops the re-senders, pool expiry and name service tasks and waits for them, at most
  // `limit`; false when some did not end in time.
  bool Stop(Duration limit);

  SampleQueue& queue() { return queue_; }
  TransferClient& client() { return client_; }
  SpoolWriter& spool_writer() { return spool_writer_; }
  GrpcCache& transfer_pool() { return transfer_pool_; }
  GrpcCache& hbs_pool() { return hbs_pool_; }
  ReceiveData& batches() { return batches_; }
  SpoolResender& resender() { return resender_; }
  NameContainer& names() { return names_; }

 private:
  const DeliveryOptions options_;
  NameContainer names_;
  ZkConnPool zk_pool_;
  NameService name_service_;
  NameContainerSource name_source_;
  GrpcCache transfer_pool_;  // GGrpcCache
  GrpcCache hbs_pool_;       // HbsGrpcCache
  TransferClient client_;
  SampleQueue queue_;
  // The marks of the spool files being written, shared by the writer and the re-senders.
  FileStates file_states_;
  SpoolWriter spool_writer_;
  ReceiveData batches_;  // ReceiveDataCache
  ResendPace pace_;
  SpoolResender resender_;
  // Last: stopped and joined before the members its tasks use are destroyed.
  TaskGroup tasks_;
};

}  // namespace vigil
