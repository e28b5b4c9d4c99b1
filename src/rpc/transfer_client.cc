/*
 * Sends metric uploads to transfer servers, both the agent's own batches and requests relayed for
 * third parties, and turns the replies into counters, log lines and result tables. Each upload
 * finds an address, fills CallHooks with lambdas that work on its local variables, and passes them
 * to UnaryCall with the request and reply. Update takes its channel from the pool, while the
 * others use one made for the call. The two third-party uploads share RelayUpload and differ in
 * where the address comes from, which counters they raise and what they put in the table.
 */
#include "rpc/transfer_client.h"

#include "config/global_config.h"
#include "log/log_text.h"
#include "log/logger.h"
#include "util/uuid.h"
#include "vigil3.grpc.pb.h"

namespace vigil {
namespace {

using Stub = vigil3::Transfer::Stub;

// Makes an owned copy, as the status only lends a view of its message.
std::string Text(const absl::Status& st) { return std::string(st.message()); }

// Serves both reply types, which have the same accessors. The literals put no quotes around the
// two texts because AppendJsonString writes them; the numbers go in bare, as in
// {"Total":10,"Invalid":2,...
template <class Response>
std::string ResponseJson(const Response& r) {
  std::string out = "{\"Total\":" + std::to_string(r.total()) + ",\"Invalid\":" + std::to_string(r.invalid()) +
                    ",\"Latency\":" + std::to_string(r.latency()) + ",\"Message\":";
  AppendJsonString(r.message(), out);
  out += ",\"SessionId\":";
  AppendJsonString(r.sessionid(), out);
  out.push_back('}');
  return out;
}

// Rendering a request of a thousand samples costs; do it only when the line is written.
bool LogOn(int level) { return detail::EnsureGlogger()->Level() <= level; }

// A total of 10 with 3 invalid gives "points total:10,invalid num:3".
std::string PointsText(int64_t total, int64_t invalid) {
  return Sprintf("points total:%d,invalid num:%d", total, invalid);
}

// The options every transfer call has.
// `cfg`: the record in force at the start of the call (transfer.timeout).
CallOptions TransferCallOptions(const GlobalConfig& cfg, bool newSession, const std::string* token) {
  CallOptions options;
  options.timeout_seconds = cfg.transfer.timeout;
  options.new_session = newSession;
  // Just the pointer is handed on, so the string must outlive the call. The relay passes null
  // because its requests carry their own token.
  options.token = token;
  return options;
}

// The hooks of the calls that dial a channel of their own: a failed dial and a failed call
// are logged alike under `tag`.
CallHooks OneCallHooks(const char* tag) {
  // The lambdas copy the pointer and not the text of `tag`, so it has to outlive the hooks; the
  // callers pass string literals.
  CallHooks hooks;
  hooks.no_channel = [tag](const std::string& addr, const absl::Status& st) {
    ERRORF("[grpc][%s] connection to transfer %s failed: %s", tag, addr, Text(st));
  };
  hooks.failure = [tag](const std::string& addr, const absl::Status& st) {
    ERRORF("[grpc][%s] sender to transfer: %s failed: %s", tag, addr, Text(st));
  };
  return hooks;
}

// The part of a relayed upload that is the same on both sides: the caller's request,
// completed with our ip and a session id where it has none, goes to `addr` with the
// caller's own token. `step` tells where a failure happened.
enum class RelayStep { kDial, kToken, kCall, kDone };

absl::Status RelayUpload(const GlobalConfig& cfg, const char* tag, const std::string& addr,
                         vigil3::TransferRequest& request, int attempt, vigil3::TransferResponse& resp,
                         RelayStep& step) {
  // Stands until a hook records a failure. ThirdPartUpload picks its RetCode from the step, so a
  // new failure path here needs a step of its own or it is reported as a failed call.
  step = RelayStep::kDone;
  CallHooks hooks = OneCallHooks(tag);
  // The logging hook is copied into the capture before the assignment replaces it. Looking up
  // hooks.no_channel inside the lambda would make it call itself.
  hooks.no_channel = [&step, log = hooks.no_channel](const std::string& a, const absl::Status& st) {
    step = RelayStep::kDial;
    log(a, st);
  };
  hooks.ready = [&](const CallChannel&) {
    // These fields are written into the caller's own request, so a later try with the same object
    // finds them set and keeps the same session id.
    if (request.ip().empty()) request.set_ip(cfg.ip);
    if (request.sessionid().empty()) request.set_sessionid(NewUUID());
    if (request.token().empty()) {
      step = RelayStep::kToken;
      ERRORF("[grpc][%s] Third part request token is empty", tag);
      return absl::UnauthenticatedError("Third part request token is empty");
    }
    return absl::OkStatus();
  };
  hooks.request = [&](const std::string& a) {
    // A retry carries the same samples, so the body is logged for the first try only.
    if (attempt == 0 && LogOn(kInfo)) {
      INFOF("[grpc][%s] request to transfer: %s,body: %s", tag, a, LoggedBody(RequestText(request).str()));
    }
  };
  hooks.failure = [&step, log = hooks.failure](const std::string& a, const absl::Status& st) {
    step = RelayStep::kCall;
    log(a, st);
  };
  hooks.response = [&](const std::string& a) {
    INFOF("[grpc][%s] response from transfer: %s,body: %s", tag, a, ResponseJson(resp));
  };
  // No new session and no token are asked for, since the ready hook has already seen to both in
  // the request. The hooks refer to variables of this frame and must not run after it returns.
  return UnaryCall(ChannelSource::Once(addr, cfg.tls.material), TransferCallOptions(cfg, false, nullptr), &Stub::Update,
                   request, resp, hooks);
}

}  // namespace

std::string TransferResponseJson(const vigil3::TransferResponse& r) { return ResponseJson(r); }
std::string TransferResponseJson(const vigil3::TransferStringResponse& r) { return ResponseJson(r); }

// Writes the keys in a fixed order. A sample's value is a JSON string, its timestamp a bare
// number, and a request without samples ends in "metricvalues":[].
std::string FormatTransferStringRequest(const vigil3::TransferStringRequest& r) {
  std::string out = "{\"sessionid\":";
  AppendJsonString(r.sessionid(), out);
  out += ",\"ip\":";
  AppendJsonString(r.ip(), out);
  out += ",\"metricvalues\":[";
  for (int i = 0; i < r.metricvalues_size(); ++i) {
    const auto& m = r.metricvalues(i);
    if (i) out.push_back(',');
    out += "{\"metric\":";
    AppendJsonString(m.metric(), out);
    out += ",\"endpoint\":";
    AppendJsonString(m.endpoint(), out);
    out += ",\"tags\":";
    AppendJsonString(m.tags(), out);
    out += ",\"value\":";
    AppendJsonString(m.value(), out);
    out += ",\"timestamp\":" + std::to_string(m.timestamp()) + "}";
  }
  out += "]}";
  return out;
}

// The registry owns the family, so the returned reference is good only as long as the registry
// lives.
prometheus::Family<prometheus::Gauge>& TransferConnCreateNums(prometheus::Registry& registry) {
  return prometheus::BuildGauge()
      .Name("transfer_connections_create")
      .Help("connections create nums")
      .Register(registry);
}

TransferClient::TransferClient(GrpcCache& pool, NameSource& names, std::string token, TransferCounters& counters,
                               const RuntimeConfig& config)
    : pool_(pool), names_(names), token_(std::move(token)), counters_(counters), config_(config) {}

// Also false while there is no configuration record.
bool TransferClient::GrayEnabled() const {
  ConfigPtr cfg = config_.Current();
  return cfg && !cfg->transfer.gray.empty();
}

// A configured address wins over the name service. It is read anew for each upload, so a changed
// setting applies from the next one, and without a setting a retry may land on another instance.
// On failure `addr` is left empty and logging is up to the caller.
bool TransferClient::MainAddr(std::string& addr) {
  ConfigPtr cfg = config_.Current();
  addr = cfg ? cfg->transfer.addr : std::string();
  if (!addr.empty()) return true;
  auto inst = names_.Instance("transferns");
  if (!inst) return false;
  addr = *inst;
  return true;
}

void TransferClient::CountCreated() {
  // fetch_add returns the old value: with 4 counted so far, the total is 5.
  int64_t total = counters_.TransferCreateGrpcConnections.fetch_add(1) + 1;
  // Without a gauge family just the counter rises. Adding the same labels again yields the same
  // gauge, so Set overwrites its value.
  if (auto* fam = gauge_.load()) fam->Add({{"connections", "TransferCreate"}}).Set(static_cast<double>(total));
}

absl::Status TransferClient::Update(Batch& batch, int attempt) {
  const ConfigPtr cfg = config_.Current();  // one record for the whole call
  // An empty batch counts as delivered, before any address lookup, so a retry loop ends at once.
  if (batch.metricvalues_size() == 0) return absl::OkStatus();
  std::string addr;
  if (!MainAddr(addr)) {
    ERROR("[grpc][Update] get transfer addr from zk failed:");
    return absl::UnavailableError("get transfer addr from zk failed");
  }
  vigil3::TransferResponse resp;
  CallHooks hooks;
  hooks.no_channel = [](const std::string& a, const absl::Status& st) {
    ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", a, Text(st));
  };
  hooks.ready = [&](const CallChannel& ch) {
    // A connection taken idle from the pool is not counted.
    if (ch.dialled()) CountCreated();
    batch.set_ip(cfg->ip);
    // Our token travels in the call options instead, so whatever the batch held is cleared.
    batch.clear_token();
    return absl::OkStatus();
  };
  hooks.request = [&](const std::string& a) {
    if (attempt == 0 && LogOn(kDebug)) {
      DEBUGF("[grpc][Update] request to transfer: %s,body: %s", a, LoggedBody(RequestText(batch).str()));
    }
  };
  hooks.failure = [](const std::string& a, const absl::Status& st) {
    ERRORF("[grpc][Update] sender to transfer: %s failed: %s", a, Text(st));
  };
  hooks.response = [&](const std::string& a) {
    // Counts the whole batch, including samples the reply calls invalid: 10 sent with 3 invalid
    // adds 10.
    counters_.TransferSuccessNum.fetch_add(batch.metricvalues_size());
    counters_.TransferCurrentLatency.store(resp.latency());
    RaiseMax(counters_.TransferMaxLatency, resp.latency());
    DEBUGF("[grpc][Update] response from transfer: %s,body: %s", a, ResponseJson(resp));
  };
  return UnaryCall(ChannelSource::Pooled(pool_, addr), TransferCallOptions(*cfg, true, &token_), &Stub::Update, batch,
                   resp, hooks);
}

// Sends the batch to an instance of "transfergray". Unlike Update it raises no counters, so gray
// traffic does not show in the transfer figures, and its connections are not counted as created.
absl::Status TransferClient::UpdateGary(Batch& batch) {
  const ConfigPtr cfg = config_.Current();  // one record for the whole call
  auto inst = names_.Instance("transfergray");
  if (!inst) {
    ERROR("[grpc][UpdateGary] get transfer addr from zk failed:");
    return absl::UnavailableError("get UpdateGary addr from zk failed");
  }
  vigil3::TransferResponse resp;
  CallHooks hooks = OneCallHooks("UpdateGary");
  hooks.ready = [&](const CallChannel&) {
    batch.set_ip(cfg->ip);
    batch.clear_token();
    return absl::OkStatus();
  };
  hooks.request = [&](const std::string& a) {
    if (LogOn(kInfo))
      INFOF("[grpc][UpdateGary] request to transfer: %s,body: %s", a, LoggedBody(RequestText(batch).str()));
  };
  hooks.response = [&](const std::string& a) {
    INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", a, ResponseJson(resp));
  };
  return UnaryCall(ChannelSource::Once(*inst, cfg->tls.material), TransferCallOptions(*cfg, true, &token_),
                   &Stub::Update, batch, resp, hooks);
}

absl::Status TransferClient::StringUpdate(const StringMetricList& values) {
  const ConfigPtr cfg = config_.Current();  // one record for the whole call
  std::string addr;
  if (!MainAddr(addr)) {
    ERROR("[grpc][StringUpdate] get transfer addr from zk failed:");
    return absl::UnavailableError("get transfer addr from zk failed");
  }
  vigil3::TransferStringRequest req;
  vigil3::TransferStringResponse resp;
  CallHooks hooks = OneCallHooks("StringUpdate");
  hooks.ready = [&](const CallChannel&) {
    req.set_ip(cfg->ip);
    req.mutable_metricvalues()->Reserve(static_cast<int>(values.size()));
    // The request gets its own copies, which leaves the list unchanged for another send; its
    // pointers must not be null. The hook appends, so running it twice on one request would double
    // the samples.
    for (const auto& v : values) *req.add_metricvalues() = *v;
    return absl::OkStatus();
  };
  hooks.request = [&](const std::string& a) {
    if (LogOn(kInfo)) {
      INFOF("[grpc][StringUpdate] request to transfer: %s,body: %s", a, LoggedBody(FormatTransferStringRequest(req)));
    }
  };
  hooks.response = [&](const std::string& a) {
    INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", a, ResponseJson(resp));
  };
  return UnaryCall(ChannelSource::Once(addr, cfg->tls.material), TransferCallOptions(*cfg, true, &token_),
                   &Stub::StringUpdate, req, resp, hooks);
}

absl::Status TransferClient::ThirdPartUpload(vigil3::TransferRequest& request, int attempt, ResultTable& table) {
  const int64_t n = request.metricvalues_size();
  // Cleared so that a retry with the same table shows nothing of the failed try.
  table.clear();
  table["Total"] = n;
  // Stays 0 on each error return below; it is raised only once the reply shows accepted points.
  table["Valid"] = int64_t{0};
  table["SessionId"] = request.sessionid();
  // The status is ok, so the caller has no failure to retry; RetCode and Message tell that nothing
  // was sent.
  if (n == 0) {
    table["Message"] = std::string("empty point");
    table["RetCode"] = kRetEmptyPoint;
    return absl::OkStatus();
  }
  std::string addr;
  if (!MainAddr(addr)) {
    ERROR("[grpc][ThirdPartUpdate] get transfer addr from zk failed:");
    absl::Status st = absl::UnavailableError("get transfer addr from zk failed");
    table["Message"] = Text(st);
    table["RetCode"] = kRetNoAddr;
    return st;
  }
  vigil3::TransferResponse resp;
  RelayStep step;
  // The record returned by Current() is held until RelayUpload returns, so its reference to it
  // stays valid during the call.
  if (absl::Status st = RelayUpload(*config_.Current(), "ThirdPartUpdate", addr, request, attempt, resp, step);
      !st.ok()) {
    table["Message"] = Text(st);
    // Steps other than kDial and kToken fall through to kRetCallFailed.
    table["RetCode"] = step == RelayStep::kDial    ? kRetDialFailed
                       : step == RelayStep::kToken ? kRetEmptyToken
                                                   : kRetCallFailed;
    return st;
  }
  // Added before validity is examined, so rejected points are included.
  counters_.ThirdPartSuccessNum.fetch_add(n);
  counters_.ThirdPartCurrentLatency.store(resp.latency());
  RaiseMax(counters_.ThirdPartMaxLatency, resp.latency());
  // For 10 points, 0 invalid gives Valid 10 and no Message; 4 invalid gives Valid 6 and Invalid 4,
  // still ok; 10 invalid is an error with Valid 0.
  if (resp.invalid() < 1) {
    table["Valid"] = n;
    return absl::OkStatus();
  }
  // Stored and not summed: it shows the latest reply that had invalid points, and a reply without
  // them leaves it alone.
  counters_.ThirdPartInvalidPoints.store(resp.invalid());
  if (resp.invalid() == n) {
    table["Invalid"] = resp.invalid();
    absl::Status st = absl::InvalidArgumentError(PointsText(n, resp.invalid()));
    table["Message"] = Text(st);
    table["RetCode"] = kRetAllInvalid;
    return st;
  }
  table["Valid"] = n - resp.invalid();
  table["Invalid"] = resp.invalid();
  // The total in this text is the server's own count, while Valid above is worked out from the
  // number sent. No RetCode is set.
  table["Message"] = PointsText(resp.total(), resp.invalid());
  return absl::OkStatus();
}

// Follows ThirdPartUpload with the gray address and counters, but its table differs: Invalid
// starts at 0 in place of Valid, the session key is "SessionID", and there is no RetCode. Readers
// must expect Valid to be absent after a failure.
absl::Status TransferClient::ThirdPartGaryUpload(vigil3::TransferRequest& request, int attempt, ResultTable& table) {
  const int64_t n = request.metricvalues_size();
  table.clear();
  table["Total"] = n;
  table["Invalid"] = int64_t{0};
  table["SessionID"] = request.sessionid();
  if (n == 0) return absl::OkStatus();
  auto inst = names_.Instance("transfergray");
  if (!inst) {
    ERROR("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed");
    table["Message"] = std::string("get transfer addr from zk failed");
    return absl::UnavailableError("get UpdateGary addr from zk failed");
  }
  vigil3::TransferResponse resp;
  RelayStep step;
  if (absl::Status st = RelayUpload(*config_.Current(), "ThirdPartGaryUpload", *inst, request, attempt, resp, step);
      !st.ok()) {
    table["Message"] = Text(st);
    return st;
  }
  counters_.ThirdPartGraySuccessNum.fetch_add(n);
  counters_.ThirdPartGrayCurrentLatency.store(resp.latency());
  RaiseMax(counters_.ThirdPartGrayMaxLatency, resp.latency());
  if (resp.invalid() < 1) {
    table["Valid"] = n;
    return absl::OkStatus();
  }
  counters_.ThirdPartGrayInvalidPoints.store(resp.invalid());
  // With 5 points sent, 5 invalid is an error, while 2 invalid leaves the upload ok with Valid 3.
  if (resp.invalid() == n) {
    table["Invalid"] = resp.invalid();
    absl::Status st = absl::InvalidArgumentError(PointsText(resp.total(), resp.invalid()));
    table["Message"] = Text(st);
    return st;
  }
  table["Valid"] = n - resp.invalid();
  table["Invalid"] = resp.invalid();
  table["Message"] = PointsText(resp.total(), resp.invalid());
  return absl::OkStatus();
}

TransferCounters& TransferStats() {
  // Created on the first call, once even if threads race for it, and shared by the whole process.
  static TransferCounters counters;
  return counters;
}

}  // namespace vigil
