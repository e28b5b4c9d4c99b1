#pragma once
// Where the samples of a plugin run go: straight to the transfer client, not through the
// batch queue. The results of the calls are not examined by the run (the client logs its
// own failures).
#include <absl/status/status.h>

#include <functional>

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

// The transport of the agent: its transfer client.
class TransferPluginTransport : public PluginTransport {
 public:
  explicit TransferPluginTransport(TransferClient& client) : client_(client) {}
  void Update(Batch& batch) override {
    (void)SendSplittingTooLarge(batch, [this](Batch& b) { return client_.Update(b, 0); });
  }
  void UpdateGary(Batch& batch) override {
    (void)SendSplittingTooLarge(batch, [this](Batch& b) { return client_.UpdateGary(b); });
  }
  void StringUpdate(const StringMetricList& list) override { (void)client_.StringUpdate(list); }

 private:
  TransferClient& client_;
};

}  // namespace vigil
