#pragma once
// The agent's calls to the transfer servers: Update (main servers, pooled connection),
// UpdateGary (gray servers), StringUpdate (text-valued samples), and the relays of a
// request posted by a local program, ThirdPartUpload and ThirdPartGaryUpload. Every call
// has the deadline now + transfer.timeout and a new session id, and is one UnaryCall. A
// failed call returns an error whose message is the text its failure was logged with.
#include <absl/status/status.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "config/runtime_config.h"
#include "metric/metric_json.h"
#include "rpc/grpc_cache.h"
#include "rpc/name_source.h"
#include "rpc/transfer_counters.h"
#include "rpc/unary_call.h"
#include "vigil3.pb.h"

namespace vigil {

// A batch is the request it is sent in: the samples are owned by its MetricValues, and
// sending fills the other fields in place, so nothing is copied.
using Batch = vigil3::TransferRequest;

// What the batch queue and the spool re-sender need of the transfer client.
class BatchSender {
 public:
  virtual ~BatchSender() = default;
  // Main transfer servers; `attempt` 0 is the first try.
  virtual absl::Status Update(Batch& batch, int attempt) = 0;
  // Sends to the gray transfer servers (the name keeps the system's own spelling).
  virtual absl::Status UpdateGary(Batch& batch) = 0;
};

// Result of a relay: "Total", "Valid", "Invalid", "SessionId"/"SessionID", "Message",
// "RetCode", each a number or a text.
using ResultTable = std::map<std::string, std::variant<int64_t, std::string>>;

// Codes under "RetCode" of the main relay.
inline constexpr int64_t kRetEmptyPoint = 110104;
inline constexpr int64_t kRetNoAddr = 110105;
inline constexpr int64_t kRetDialFailed = 110106;
inline constexpr int64_t kRetEmptyToken = 110107;
inline constexpr int64_t kRetCallFailed = 110108;
inline constexpr int64_t kRetAllInvalid = 110109;

// The gauge family "transfer_connections_create" (help "connections create nums", label
// "connections"), registered in `registry`.
prometheus::Family<prometheus::Gauge>& TransferConnCreateNums(prometheus::Registry& registry);

class TransferClient : public BatchSender {
 public:
  // `pool` is the transfer pool (GGrpcCache); `token` the access token read at start.
  TransferClient(GrpcCache& pool, NameSource& names, std::string token, TransferCounters& counters = TransferStats(),
                 const RuntimeConfig& config = ProcessConfig());

  // Whether gray delivery is on (transfer.gray in force is not empty).
  bool GrayEnabled() const;

  // Connections dialled anew by Update set the series connections="TransferCreate" of
  // this family to TransferCreateGrpcConnections.
  void SetCreateGauge(prometheus::Family<prometheus::Gauge>* family) { gauge_.store(family); }

  absl::Status Update(Batch& batch, int attempt) override;
  absl::Status UpdateGary(Batch& batch) override;
  absl::Status StringUpdate(const StringMetricList& values);
  // The relays fill `table` whatever the outcome; a partly invalid request succeeds.
  absl::Status ThirdPartUpload(vigil3::TransferRequest& request, int attempt, ResultTable& table);
  absl::Status ThirdPartGaryUpload(vigil3::TransferRequest& request, int attempt, ResultTable& table);

 private:
  // transfer.addr, else a random instance of "transferns".
  bool MainAddr(std::string& addr);
  // Counts a connection dialled anew by Update and shows the total in the gauge.
  void CountCreated();

  GrpcCache& pool_;
  NameSource& names_;
  const std::string token_;
  TransferCounters& counters_;
  const RuntimeConfig& config_;
  std::atomic<prometheus::Family<prometheus::Gauge>*> gauge_{nullptr};
};

// The response of an Update as a JSON object with "Total", "Invalid", "Latency",
// "Message" and "SessionId", for log lines.
std::string TransferResponseJson(const vigil3::TransferResponse& r);
std::string TransferResponseJson(const vigil3::TransferStringResponse& r);
// formatTransferStringRequest: "sessionid", "ip", "metricvalues" (each with "metric",
// "endpoint", "tags", "value", "timestamp"); the token is left out.
std::string FormatTransferStringRequest(const vigil3::TransferStringRequest& r);

}  // namespace vigil
