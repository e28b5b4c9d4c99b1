#include "agent/delivery.h"

namespace vigil {

namespace {

// Overwrites whatever configuration the caller put in the name service options, so that one object
// is read throughout.
DeliveryOptions WithConfigHandedDown(DeliveryOptions o) {
  o.names.config = o.config;
  return o;
}

}  // namespace

Delivery::Delivery(DeliveryOptions options)
    : options_(WithConfigHandedDown(std::move(options))),
      zk_pool_(options_.zk),
      name_service_(names_, zk_pool_, options_.names),
      name_source_(names_),
      transfer_pool_(name_source_, *options_.clock, *options_.random, *options_.config),
      hbs_pool_(name_source_, *options_.clock, *options_.random, *options_.config),
      client_(transfer_pool_, name_source_, options_.token, *options_.counters, *options_.config),
      queue_(options_.queue_capacity),
      file_states_(*options_.clock),
      spool_writer_(file_states_, *options_.clock, *options_.config),
      batches_(queue_, client_, spool_writer_, *options_.counters, *options_.clock, *options_.random, *options_.config),
      pace_(*options_.clock, *options_.random,
            [this] { return batches_.Batched() + (options_.other_samples ? options_.other_samples() : 0); }),
      resender_(client_, file_states_, *options_.spool_counters, *options_.counters, *options_.clock, *options_.random,
                *options_.config) {
  if (options_.pace_resends) {
    resender_.SetPace(&pace_);
    // The spool waits out an outage, and after it the batches held in memory go first.
    batches_.OnOutage([this](bool ended) {
      if (ended) {
        pace_.Settle(ReceiveData::LongestHold());
      } else {
        pace_.Down();
      }
    });
  }
}

Delivery::~Delivery() { Stop(std::chrono::hours(1)); }

void Delivery::StartNames(TimerPool& timers) { name_service_.InitNameService(timers); }

void Delivery::StartPoolExpiry(TimerPool& timers) {
  transfer_pool_.AddExpiryJob(timers, "transferns");
  hbs_pool_.AddExpiryJob(timers, "heartbeatns");
}

void Delivery::StartSending(int64_t queue_len, int64_t package_frequency, TimerPool& timers) {
  batches_.StoreMetricValue(queue_len, tasks_);
  batches_.PackageDataTimer(package_frequency, timers);
}

void Delivery::StartResending(const std::string& datadir, const std::string& datadirgray) {
  tasks_.Spawn("fillpoint-main", [this, datadir](std::stop_token stop) { resender_.FillPointTimmer(datadir, stop); });
  if (!datadirgray.empty()) {
    tasks_.Spawn("fillpoint-gray",
                 [this, datadirgray](std::stop_token stop) { resender_.FillPointTimmer(datadirgray, stop); });
  }
}

int64_t Delivery::Drain(Duration limit) { return batches_.Drain(limit); }

// Both stop requests come before the join, which is all that `limit` bounds and all that the
// result reports on. The destructor calls this again after an explicit stop.
bool Delivery::Stop(Duration limit) {
  batches_.Stop();
  resender_.Stop();
  bool all = tasks_.StopAndJoinFor(limit);
  name_service_.Stop();
  return all;
}

}  // namespace vigil
