/*
 * Turns pushed JSON samples into transfer-client calls. Both handlers parse the body and check the
 * samples before anything is sent, so one bad sample refuses the whole request. Numeric batches
 * and uploads go out a second time when gray is enabled; text samples are sent once. Uploads also
 * count their failures in a PushCounters, by default the process-wide one. The handlers hold the
 * client and the counters by reference, so both must outlive the router that keeps them.
 */
#include "http/push.h"

#include <httplib.h>
#include <re2/re2.h>

#include "config/global_config.h"
#include "http/json_reply.h"
#include "log/log_text.h"
#include "log/logger.h"
#include "metric/metric_json.h"
#include "rpc/transfer_client.h"

namespace vigil {

using nlohmann::json;

PushCounters& PushStats() {
  static PushCounters counters;
  return counters;
}

// Only the first "=" is tested, so "a=b=c" passes, while "=b" (position 0) and "a=" (position 1 of
// size 2) fail. An empty string fails too, which is why the upload handler skips this check for
// samples without tags.
bool ValidUploadTags(const std::string& tags) {
  if (tags.find(':') != std::string::npos) return false;
  size_t eq = tags.find('=');
  return eq != std::string::npos && eq != 0 && eq != tags.size() - 1;
}

// Asks for at least three lower-case segments joined by "." or "_": "cpu.idle" fails,
// "cpu.idle.pct" and "disk_io.read" pass. The pattern is static, so it is compiled once.
bool ValidUploadMetric(const std::string& metric) {
  static const RE2 re("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return RE2::FullMatch(metric, re);
}

namespace {}  // namespace

json ResultTableJson(const ResultTable& t) {
  json j = json::object();
  for (const auto& [k, v] : t) {
    if (const auto* n = std::get_if<int64_t>(&v)) {
      j[k] = *n;
    } else {
      j[k] = std::get<std::string>(v);
    }
  }
  return j;
}

HttpHandler UpdateHandler(TransferClient& client) {
  return [&client](const httplib::Request& req, httplib::Response& res) {
    MetricList numeric;
    StringMetricList text;
    bool is_text = false;
    // A list is numeric or text as a whole: numbers are tried first, and only a text-value error
    // leads to a second parse as strings.
    JsonStatus st = ParseMetricValueListJson(req.body, numeric);
    if (!st.ok()) {
      if (st.kind != JsonErrorKind::kTextValue) {
        ERROR("[http][Update] value type is not int64 or string", LoggedBody(req.body));
        return ReplyText(res, 400, "value type is not float64 or string");
      }
      if (!ParseStringMetricValueListJson(req.body, text).ok()) {
        ERROR("[http][Update] value type is not unique", LoggedBody(req.body));
        return ReplyText(res, 400, "value type is not unique,valid is float64 or string");
      }
      is_text = true;
    }
    auto null_sample = [](const auto& m) { return m->metric().empty() || m->endpoint().empty(); };
    if ((is_text && std::any_of(text.begin(), text.end(), null_sample)) ||
        (!is_text && std::any_of(numeric.begin(), numeric.end(), null_sample))) {
      return ReplyText(res, 400, "metric and endpoint is null");
    }
    if (is_text) {
      if (absl::Status st = client.StringUpdate(text); !st.ok()) return ReplyText(res, 400, std::string(st.message()));
      return ReplyText(res, 200, "success");
    }
    Batch batch;
    // release() hands each sample over to the batch and leaves a null pointer in numeric, so the
    // check for empty names, which dereferences them, has to come before this loop.
    for (auto& m : numeric) batch.mutable_metricvalues()->AddAllocated(m.release());
    if (absl::Status st = client.Update(batch, 0); !st.ok()) return ReplyText(res, 400, std::string(st.message()));
    if (client.GrayEnabled()) {
      if (absl::Status st = client.UpdateGary(batch); !st.ok()) return ReplyText(res, 400, std::string(st.message()));
    }
    ReplyText(res, 200, "success");
  };
}

HttpHandler UploadHandler(TransferClient& client, PushCounters& counters) {
  return [&client, &counters](const httplib::Request& req, httplib::Response& res) {
    auto fail = [&](json reply) {
      counters.ThirdPartFailedNum.fetch_add(1);
      ReplyJson(res, 400, reply);
    };
    vigil3::TransferRequest request;
    JsonStatus st = ParseTransferRequestJson(req.body, request);
    if (!st.ok()) {
      // The parser's message may quote the body.
      ERRORF("[http][Upload] Invalid data Format: %v", LoggedBody(st.message));
      return fail(json{{"Message", "Invalid data Format"}, {"RetCode", kRetInvalidFormat}});
    }
    json reply{{"Total", request.metricvalues_size()}, {"SessionId", request.sessionid()}};
    // Completes the reply that already holds Total and SessionId, then counts the failure through
    // fail.
    auto refuse = [&](const char* message, int64_t code) {
      reply["Message"] = message;
      reply["RetCode"] = code;
      fail(reply);
    };
    for (const auto& m : request.metricvalues()) {
      if (m.metric().empty() || m.endpoint().empty()) return refuse("metric or endpoint is null", kRetNullMetric);
      if (m.endpoint().find_first_of("\n|") != std::string::npos) {
        return refuse("Endpoint contains invalid character, /n or |", kRetBadEndpoint);
      }
      if (!ValidUploadMetric(m.metric())) return refuse("metric invalid", kRetBadMetric);
      if (m.timestamp() <= 0) return refuse("timestamp invalid, less than or equal zero", kRetBadTimestamp);
      if (!m.tags().empty() && !ValidUploadTags(m.tags()))
        return refuse("tags invalid, not in a=b format", kRetBadTags);
    }
    ResultTable table;
    if (!client.ThirdPartUpload(request, 0, table).ok()) return fail(ResultTableJson(table));
    if (client.GrayEnabled()) {
      ResultTable gray;
      if (!client.ThirdPartGaryUpload(request, 0, gray).ok()) {
        // Bypasses fail on purpose of the counters: a gray failure raises its own count and leaves
        // ThirdPartFailedNum alone, as the main upload has already succeeded.
        counters.ThirdPartGrayFailedNum.fetch_add(1);
        return ReplyJson(res, 400, ResultTableJson(gray));
      }
    }
    reply["Message"] = "ok";
    reply["RetCode"] = kRetOk;
    ReplyJson(res, 200, reply);
  };
}

}  // namespace vigil
