#pragma once
// Push endpoints: other programs on the host send their own samples through the agent.
// "/api/update" forwards a bare array of samples as it came; "/api/upload" validates a
// whole request with its token and relays it.
#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "rpc/transfer_client.h"

namespace vigil {

struct PushCounters {
  std::atomic<int64_t> ThirdPartFailedNum{0};
  std::atomic<int64_t> ThirdPartGrayFailedNum{0};
};
PushCounters& PushStats();

// Upload return codes set here.
inline constexpr int64_t kRetOk = 0;
inline constexpr int64_t kRetErrorData = 110101;
inline constexpr int64_t kRetInvalidFormat = 110102;
inline constexpr int64_t kRetNullMetric = 110103;
inline constexpr int64_t kRetBadEndpoint = 110110;
inline constexpr int64_t kRetBadMetric = 110111;
inline constexpr int64_t kRetBadTimestamp = 110112;
inline constexpr int64_t kRetBadTags = 110113;

// The tag rule of uploads: no ":", and a first "=" that is neither first nor last.
bool ValidUploadTags(const std::string& tags);
bool ValidUploadMetric(const std::string& metric);

// The result record of a failed ThirdPartUpload as the reply body.
nlohmann::json ResultTableJson(const ResultTable& table);

HttpHandler UpdateHandler(TransferClient& client);
HttpHandler UploadHandler(TransferClient& client, PushCounters& counters = PushStats());

}  // namespace vigil
