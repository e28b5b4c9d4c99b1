/*
 * Makes the four calls to the heartbeat server. Each method sets up hooks that capture its own
 * request and response, then passes all of them to UnaryCall with the pool and the common options;
 * filling the request, counting new connections and logging happen inside that call, through the
 * hooks. The methods differ in the fields they send, the levels of their lines and what they
 * return. The state they share here is the connection counter and the gauge pointer, both atomic,
 * so no lock is taken.
 */
#include "heartbeat/heartbeat_calls.h"

#include "config/global_config.h"
#include "heartbeat/hbs_json.h"
#include "heartbeat/hbs_summary.h"
#include "log/log_text.h"
#include "log/logger.h"
#include "metric/metric_value.h"
#include "rpc/unary_call.h"
#include "vigil3.grpc.pb.h"

namespace vigil {
namespace {

using Stub = vigil3::HeartBeater::Stub;

// An error's text for a log line: it may quote what the server or the name service sent.
std::string Text(const absl::Status& st) { return LoggedBody(std::string(st.message())); }
// The server's address, as the name service gave it.
std::string Addr(const std::string& addr) { return LoggedBody(addr); }

// The options every heartbeat-server call has: heartbeat.timeout read now, a new session
// id, and the server kept in the pool after a failure (the hash ring chose it; a broken
// connection is closed when it is given back).
CallOptions HbsCallOptions(const RuntimeConfig& config) {
  // Taken once, so that the null test and the timeout use the same configuration even if another
  // comes into force meanwhile. With none, the timeout is 0.
  ConfigPtr cfg = config.Current();
  CallOptions options;
  options.timeout_seconds = cfg ? cfg->heartbeat.timeout : 0;
  options.new_session = true;
  options.keep_server_on_failure = true;
  return options;
}

// True when the logger's level is not above `level`. The request and response hooks ask this
// before they build a body, so a line that is switched off costs no JSON or summary; failure lines
// do not ask.
bool LogOn(int level) { return detail::EnsureGlogger()->Level() <= level; }

}  // namespace

HeartbeatClient::HeartbeatClient(GrpcCache& pool, HbsCounters& counters, Clock& clock, const RuntimeConfig& config)
    : pool_(pool), counters_(counters), clock_(clock), config_(config) {}

// Empty while no configuration is in force. The calls below do not use it: they send the address
// their caller passes.
std::string HeartbeatClient::HostIp() const {
  ConfigPtr cfg = config_.Current();
  return cfg ? cfg->ip : std::string();
}

void HeartbeatClient::CountCreated() {
  // fetch_add returns the value before the addition, so the 1 is added again to get the total with
  // this connection: the first one gives 0 + 1 = 1.
  int64_t total = counters_.HbsCreateGrpcConnections.fetch_add(1) + 1;
  // The gauge may not be set yet. Connections are counted all the same, and since the whole total
  // is written, the first one dialled after SetCreateGauge also shows those that came before.
  if (auto* fam = gauge_.load()) fam->Add({{"connections", "HbsCreate"}}).Set(static_cast<double>(total));
}

absl::StatusOr<vigil3::HeartbeatAliveResponse> HeartbeatClient::MineHeartbeatAlive(int64_t count,
                                                                                   const std::string& ip) {
  vigil3::HeartbeatAliveRequest req;
  vigil3::HeartbeatAliveResponse resp;
  CallHooks hooks;
  // The address is left unused here: the line carries the error alone.
  hooks.no_channel = [](const std::string&, const absl::Status& st) { ERROR("[grpc][MineHeartbeatAlive]", Text(st)); };
  hooks.ready = [&](const CallChannel& ch) {
    // A connection reused from the pool leaves the total as it is.
    if (ch.dialled()) CountCreated();
    req.set_ip(ip);
    // Read in the hook, once there is a channel, so the time spent getting one does not make the
    // timestamp old.
    req.set_timestamp(UnixSeconds(clock_));
    req.set_count(count);
    return absl::OkStatus();
  };
  hooks.request = [&](const std::string& addr) {
    if (LogOn(kDebug))
      DEBUGF("[grpc][MineHeartbeatAlive] request to hbs %s,body: %s", Addr(addr),
             LoggedBody(HeartbeatAliveRequestJson(req)));
  };
  hooks.failure = [](const std::string& addr, const absl::Status& st) {
    ERRORF("[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s", Addr(addr), Text(st));
  };
  // Reads the answer through the captured reference, so `resp` has to outlive the hooks; as locals
  // of this method both live until UnaryCall has returned.
  hooks.response = [&](const std::string& addr) {
    if (LogOn(kInfo))
      INFOF("[grpc][MineHeartbeatAlive] response from hbs %s,body: %s", Addr(addr), HeartbeatAliveSummary(resp));
  };
  absl::Status st =
      UnaryCall(ChannelSource::Heartbeat(pool_), HbsCallOptions(config_), &Stub::HeartbeatAlive, req, resp, hooks);
  // The answer is handed out only on success; after a failure the caller gets the status and
  // nothing of `resp`.
  if (!st.ok()) return st;
  return resp;
}

// The answer is only logged, so the caller learns just whether the call succeeded. Both body lines
// are at debug level, where the other calls log their answers at info.
absl::Status HeartbeatClient::ReportVersion(const std::string& ip, const std::string& version) {
  vigil3::ReportVersionRequest req;
  vigil3::ReportVersionResponse resp;
  CallHooks hooks;
  hooks.no_channel = [](const std::string&, const absl::Status& st) { ERROR("[grpc][ReportVersion]", Text(st)); };
  hooks.ready = [&](const CallChannel& ch) {
    if (ch.dialled()) CountCreated();
    req.set_ip(ip);
    req.set_version(version);
    return absl::OkStatus();
  };
  hooks.request = [&](const std::string& addr) {
    if (LogOn(kDebug))
      DEBUGF("[grpc][ReportVersion] request to hbs %s,body: %s", Addr(addr), LoggedBody(ShortText(req)));
  };
  hooks.failure = [](const std::string& addr, const absl::Status& st) {
    ERRORF("[grpc][ReportVersion] report version to hbs %s failed: %s", Addr(addr), Text(st));
  };
  hooks.response = [&](const std::string& addr) {
    if (LogOn(kDebug))
      DEBUGF("[grpc][ReportVersion] response from hbs %s,body: %s", Addr(addr), ReportVersionSummary(resp));
  };
  return UnaryCall(ChannelSource::Heartbeat(pool_), HbsCallOptions(config_), &Stub::ReportVersion, req, resp, hooks);
}

absl::StatusOr<vigil3::KernelLogConfResponse> HeartbeatClient::MineKernelLogKeywords(const std::string& ip) {
  vigil3::KernelLogConfRequest req;
  vigil3::KernelLogConfResponse resp;
  CallHooks hooks;
  hooks.no_channel = [](const std::string&, const absl::Status& st) {
    ERROR("[grpc][MineKernelLogKeywords]", Text(st));
  };
  hooks.ready = [&](const CallChannel& ch) {
    if (ch.dialled()) CountCreated();
    req.set_ip(ip);
    // The address and this time are all that is set here; the rules are chosen by the server from
    // the request.
    req.set_timestamp(UnixSeconds(clock_));
    return absl::OkStatus();
  };
  hooks.request = [&](const std::string& addr) {
    if (LogOn(kDebug)) {
      DEBUGF("[grpc][MineKernelLogKeywords] request to hbs %s,body: %s", Addr(addr),
             LoggedBody(KernelLogConfRequestJson(req)));
    }
  };
  hooks.failure = [](const std::string& addr, const absl::Status& st) {
    ERRORF("[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s", Addr(addr), Text(st));
  };
  hooks.response = [&](const std::string& addr) {
    if (LogOn(kInfo)) {
      INFOF("[grpc][MineKernelLogKeywords] response from hbs %s,body: %s", Addr(addr), KernelLogConfSummary(resp));
    }
  };
  absl::Status st =
      UnaryCall(ChannelSource::Heartbeat(pool_), HbsCallOptions(config_), &Stub::KernelLogConf, req, resp, hooks);
  if (!st.ok()) return st;
  return resp;
}

// An answer without items, processes or ports is still a success and is returned as it is, so
// callers must be ready for empty lists.
absl::StatusOr<vigil3::MonitorItemsResponse> HeartbeatClient::MinePlugins(const std::string& ip) {
  vigil3::MonitorItemsRequest req;
  vigil3::MonitorItemsResponse resp;
  CallHooks hooks;
  hooks.no_channel = [](const std::string&, const absl::Status& st) { ERROR("[grpc][MinePlugins]", Text(st)); };
  hooks.ready = [&](const CallChannel& ch) {
    if (ch.dialled()) CountCreated();
    req.set_ip(ip);
    return absl::OkStatus();
  };
  hooks.request = [&](const std::string& addr) {
    if (LogOn(kDebug)) DEBUGF("[grpc][MinePlugins] request to hbs %s,body: %s", Addr(addr), LoggedBody(ShortText(req)));
  };
  hooks.failure = [](const std::string& addr, const absl::Status& st) {
    ERRORF("[grpc][MinePlugins] sync my plugins from hbs %s failed: %s", Addr(addr), Text(st));
  };
  hooks.response = [&](const std::string& addr) {
    if (LogOn(kInfo)) INFOF("[grpc][MinePlugins] response from hbs %s,body: %s", Addr(addr), MonitorItemsSummary(resp));
  };
  absl::Status st =
      UnaryCall(ChannelSource::Heartbeat(pool_), HbsCallOptions(config_), &Stub::MonitorItems, req, resp, hooks);
  if (!st.ok()) return st;
  return resp;
}

}  // namespace vigil
