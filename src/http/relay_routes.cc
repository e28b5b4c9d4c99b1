/*
 * Serves guest requests by calling the matching function of RelayCalls and turning its result into
 * JSON; bodies are checked first, except on the kernel-log route, which ignores them. The relay
 * handlers capture copies of the calls, so the RelayCalls object may go away after installation,
 * while the counters are held by reference and must outlive the router. An empty function becomes
 * an unavailable status and takes the path of a failed call. The host address is asked for on each
 * request that needs it, so a change shows without reinstalling the routes.
 */
#include "http/relay_routes.h"

#include <httplib.h>

#include "config/global_config.h"
#include "http/json_reply.h"
#include "http/relay_json.h"
#include "http/routes.h"
#include "log/log_text.h"
#include "log/logger.h"
#include "metric/metric_json.h"

namespace vigil {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The relay forms of this host's address.
std::string HostIp(const RelayCalls& calls) { return calls.host_ip ? calls.host_ip() : std::string(); }
// Without a host_ip function the address part is empty and only the suffix remains, here
// "-minihost".
std::string SampleIp(const RelayCalls& calls) { return HostIp(calls) + "-minihost"; }
std::string BeatIp(const RelayCalls& calls) { return HostIp(calls) + "-mini"; }
constexpr const char* kRulesIp = "minihost";

// A route that answers with a code and a message.
void ReplyCode(httplib::Response& res, int status, const char* message, int64_t code) {
  ReplyJson(res, status, json{{"Message", message}, {"RetCode", code}});
}

// Answered by the alive-beat and process routes when the call behind them fails, as distinct from
// kRetInvalidFormat for a body that does not parse.
constexpr int64_t kRetHeartbeatFailed = 110114;

// Checks samples as the "/api/upload" handler does, but without the metric pattern and the tag
// format, so a metric such as "cpu.idle" is relayed here. The first bad sample refuses the whole
// request before upload is called.
HttpHandler Upload4MiniHost(const RelayCalls& calls, PushCounters& counters) {
  return [upload = calls.upload, calls, &counters](const httplib::Request& req, httplib::Response& res) {
    vigil3::TransferRequest request;
    if (JsonStatus st = ParseTransferRequestJson(req.body, request); !st.ok()) {
      ERRORF("[http][Upload4MiniHost] Invalid data Format: %v", LoggedBody(st.message));
      return ReplyCode(res, 400, "Invalid data Format", kRetInvalidFormat);
    }
    json reply{{"Total", request.metricvalues_size()}, {"SessionId", request.sessionid()}};
    // Replaces whatever address the guest put in the request, so its samples go out under this
    // host's name.
    request.set_ip(SampleIp(calls));
    for (const auto& m : request.metricvalues()) {
      const char* message = nullptr;
      int64_t code = 0;
      if (m.metric().empty() || m.endpoint().empty()) {
        message = "metric or endpoint is null";
        code = kRetNullMetric;
      } else if (m.endpoint().find_first_of("\n|") != std::string::npos) {
        message = "Endpoint contains invalid character, /n or |";
        code = kRetBadEndpoint;
      } else if (m.timestamp() <= 0) {
        message = "timestamp invalid, less than or equal zero";
        code = kRetBadTimestamp;
        counters.ThirdPartFailedNum.fetch_add(1);
      }
      if (message == nullptr) continue;
      ERRORF("[http][Upload4MiniHost]%s, check data failed, %v, data: %v", LoggedBody(request.sessionid()), message,
             LoggedBody(RequestText(m).str()));
      reply["Message"] = message;
      reply["RetCode"] = code;
      return ReplyJson(res, 400, reply);
    }
    // The table becomes the body of a failed upload; with no upload function nothing fills it and
    // the guest gets {}.
    ResultTable table;
    absl::Status sent = upload ? upload(request, table) : absl::UnavailableError("no transfer client");
    if (!sent.ok()) {
      counters.ThirdPartFailedNum.fetch_add(1);
      ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s", LoggedBody(request.sessionid()), request.ip(),
             std::string(sent.message()));
      return ReplyJson(res, 400, ResultTableJson(table));
    }
    reply["Message"] = "ok";
    reply["RetCode"] = kRetOk;
    ReplyJson(res, 200, reply);
  };
}

// Only the count goes on: Ip, SessionId and TimeStamp are checked for their type and then dropped,
// and the relay form of this host's address stands in for the guest's. A body of null, or one
// without a count, still sends a beat, with 0.
HttpHandler Heartbeat4MiniHost(const RelayCalls& calls) {
  return [alive = calls.alive, calls](const httplib::Request& req, httplib::Response& res) {
    absl::StatusOr<int64_t> count = ParseAliveBeatJson(req.body);
    if (!count.ok()) {
      ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: %v", std::string(count.status().message()));
      return ReplyCode(res, 400, "Invalid data Format", kRetInvalidFormat);
    }
    absl::Status sent = alive ? alive(*count, BeatIp(calls)) : absl::UnavailableError("no heartbeat client");
    if (!sent.ok()) {
      ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %v", std::string(sent.message()));
      return ReplyCode(res, 400, "Invalid data Format", kRetHeartbeatFailed);
    }
    ReplyCode(res, 200, "ok", kRetOk);
  };
}

HttpHandler ProcessCollectTask4MiniHost(const RelayCalls& calls) {
  return [items = calls.monitor_items, calls](const httplib::Request& req, httplib::Response& res) {
    // The body is only a gate: nothing of it reaches monitor_items, which gets just the address.
    if (absl::Status st = CheckAgentHeartbeatJson(req.body); !st.ok()) {
      ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: %v", std::string(st.message()));
      return ReplyCode(res, 400, "Invalid data Format", kRetInvalidFormat);
    }
    absl::StatusOr<vigil3::MonitorItemsResponse> answer =
        items ? items(BeatIp(calls)) : absl::UnavailableError("no heartbeat client");
    if (!answer.ok()) {
      ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %v",
             std::string(answer.status().message()));
      return ReplyCode(res, 400, "Invalid data Format", kRetHeartbeatFailed);
    }
    // Members in lexical order, as every map the API answers with.
    ordered_json reply = ordered_json::object();
    // ordered_json keeps insertion order, so the lexical order depends on the order of these
    // assignments; a new member has to go in at its alphabetical place.
    reply["Message"] = "ok";
    reply["Port"] = MonitorPortsJson(*answer);
    reply["Process"] = MonitorProcessesJson(*answer);
    reply["RetCode"] = kRetOk;
    ReplyJson(res, 200, reply);
  };
}

// Takes nothing from the guest: the request is unnamed and the address passed on is a constant, so
// every guest asks for the same rules.
HttpHandler KLogConfMiniHost(const RelayCalls& calls) {
  return [rules = calls.klog_rules](const httplib::Request&, httplib::Response& res) {
    absl::StatusOr<vigil3::KernelLogConfResponse> answer =
        rules ? rules(kRulesIp) : absl::UnavailableError("no heartbeat client");
    if (!answer.ok()) {
      ERRORF("[http][KLogConfMiniHost] get raw data error: %v", std::string(answer.status().message()));
      return ReplyCode(res, 400, "Error data", kRetErrorData);
    }
    ordered_json reply = ordered_json::object();
    reply["DataSet"] = KernelLogConfJson(*answer);
    reply["Message"] = "ok";
    reply["RetCode"] = kRetOk;
    ReplyJson(res, 200, reply);
  };
}

}  // namespace

void InstallRelayRoutes(HttpRouter& router, const RelayCalls& calls, PushCounters& counters) {
  // This guard drops the handler it is given and returns the refusal, so the switch and reload
  // handlers are built but not installed. That is why nullptr can stand for the configuration
  // here.
  InstallAdminRoutes(
      router, [](HttpHandler) { return RefusedOffLoopback(); }, nullptr);
  router.Get("/host",
             [calls](const httplib::Request&, httplib::Response& res) { ReplyJson(res, 200, json(HostIp(calls))); });
  router.Post("/upload", Upload4MiniHost(calls, counters));
  router.Post("/heartbeat", Heartbeat4MiniHost(calls));
  router.Post("/process", ProcessCollectTask4MiniHost(calls));
  router.Post("/klog", KLogConfMiniHost(calls));
}

}  // namespace vigil
