#pragma once
// Where the samples of a plugin run go: straight to the transfer client, not through the
// batch queue. The results of the calls are not examined by the run (the client logs its
// own failures).
#include <absl/status/status.h>

#include <atomic>
#include <functional>
#include <utility>

#include "metric/metric_json.h"
#include "rpc/transfer_client.h"

namespace vigil {

class PluginTransport {
 public:
  virtual ~PluginTransport() = default;
  // Update(list, 0): the main transfer servers.
  virtual void Update(Batch& batch) = 0;
  // UpdateGary(list): the gray transfer servers.
  virtual void UpdateGary(Batch& batch) = 0;
  // StringUpdate(list): text-valued samples.
  virtual void StringUpdate(const StringMetricList& list) = 0;
};

// Sends `batch` with `send`; a batch the server refuses as too large (RESOURCE_EXHAUSTED,
// "Received message larger than max") is split in two halves that are sent the same way,
// down to single samples. A single sample refused as too large is logged and given up.
// `batch` is left empty when it was split.
absl::Status SendSplittingTooLarge(Batch& batch, const std::function<absl::Status(Batch&)>& send);

// The transport of the agent: its transfer client. A batch the servers do not take is
// handed to `undelivered` (the agent spools it, as it spools its own batches) instead of
// being lost; a sample refused as too large is not, as no server would ever take it.
class TransferPluginTransport : public PluginTransport {
 public:
  using Undelivered = std::function<void(const Batch& batch, bool gray)>;
  explicit TransferPluginTransport(TransferClient& client, Undelivered undelivered = nullptr)
      : client_(client), undelivered_(std::move(undelivered)) {}
  void Update(Batch& batch) override {
    sent_.fetch_add(batch.metricvalues_size());
    (void)SendSplittingTooLarge(batch, [this](Batch& b) { return Kept(client_.Update(b, 0), b, false); });
  }
  void UpdateGary(Batch& batch) override {
    (void)SendSplittingTooLarge(batch, [this](Batch& b) { return Kept(client_.UpdateGary(b), b, true); });
  }
  void StringUpdate(const StringMetricList& list) override { (void)client_.StringUpdate(list); }
  // Samples given to Update since start, delivered or not.
  int64_t Sent() const { return sent_.load(); }

 private:
  absl::Status Kept(absl::Status st, const Batch& b, bool gray) {
    if (!st.ok() && st.code() != absl::StatusCode::kResourceExhausted && undelivered_) undelivered_(b, gray);
    return st;
  }

  TransferClient& client_;
  const Undelivered undelivered_;
  std::atomic<int64_t> sent_{0};
};

}  // namespace vigil
