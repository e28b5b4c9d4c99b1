#include "rpc/transfer_client.h"

#include <grpcpp/client_context.h>

#include <chrono>

#include "config/global_config.h"
#include "log/logger.h"
#include "util/uuid.h"
#include "vigil3.grpc.pb.h"

namespace vigil {
namespace {

const char* CodeName(int code) {
  static const char* const names[] = {"OK",       "Canceled",          "Unknown",          "InvalidArgument",
                                      "DeadlineExceeded", "NotFound",  "AlreadyExists",    "PermissionDenied",
                                      "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
                                      "Unimplemented", "Internal",     "Unavailable",      "DataLoss",
                                      "Unauthenticated"};
  return code >= 0 && code < 17 ? names[code] : "Unknown";
}

// The deadline of every transfer call: now + transfer.timeout seconds (0 or less: already
// passed).
void SetDeadline(grpc::ClientContext& ctx) {
  auto cfg = Config();
  int64_t timeout = cfg ? cfg->transfer.timeout : 0;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout));
}

std::string CurrentIp() {
  auto cfg = Config();
  return cfg ? cfg->ip.Get() : std::string();
}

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

// Sets the request's token for the call only: log lines before it never see it, and the
// batch does not keep it afterwards.
class TokenScope {
 public:
  template <class Request>
  TokenScope(Request& r, const std::string& token) : token_(r.mutable_token()) {
    *token_ = token;
  }
  ~TokenScope() { token_->clear(); }

 private:
  std::string* token_;
};

// Rendering a request of a thousand samples costs; do it only when the line is written.
bool LogOn(int level) { return detail::EnsureGlogger()->Level() <= level; }

std::string PointsText(int64_t total, int64_t invalid) {
  return Sprintf("points total:%d,invalid num:%d", total, invalid);
}

// The part of a relayed upload that is the same on both sides: the caller's request,
// completed with our ip and a session id where it has none, goes to `addr` with the
// caller's own token.
enum class RelayStep { kDial, kToken, kCall, kDone };

RelayStep RelayUpload(const char* tag, const std::string& addr, vigil3::TransferRequest& request, int attempt,
                      vigil3::TransferResponse& resp, std::string& err) {
  auto ch = DialOnce(addr, err);
  if (!ch) {
    ERRORF("[grpc][%s] connection to transfer %s failed: %s", tag, addr, err);
    return RelayStep::kDial;
  }
  if (request.ip().empty()) request.set_ip(CurrentIp());
  if (request.sessionid().empty()) request.set_sessionid(NewUUID());
  if (request.token().empty()) {
    ERRORF("[grpc][%s] Third part request token is empty", tag);
    err = "Third part request token is empty";
    return RelayStep::kToken;
  }
  if (attempt == 0 && LogOn(kInfo)) {
    INFOF("[grpc][%s] request to transfer: %s,body: %s", tag, addr, RequestText(request).str());
  }
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  grpc::Status st = vigil3::Transfer::NewStub(ch)->Update(&ctx, request, &resp);
  if (!st.ok()) {
    err = StatusText(st.error_code(), st.error_message());
    ERRORF("[grpc][%s] sender to transfer: %s failed: %s", tag, addr, err);
    return RelayStep::kCall;
  }
  INFOF("[grpc][%s] response from transfer: %s,body: %s", tag, addr, ResponseJson(resp));
  return RelayStep::kDone;
}

}  // namespace

std::string StatusText(int code, const std::string& message) {
  return std::string("rpc error: code = ") + CodeName(code) + " desc = " + message;
}

std::string TransferResponseJson(const vigil3::TransferResponse& r) { return ResponseJson(r); }
std::string TransferResponseJson(const vigil3::TransferStringResponse& r) { return ResponseJson(r); }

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

prometheus::Family<prometheus::Gauge>& TransferConnCreateNums(prometheus::Registry& registry) {
  return prometheus::BuildGauge()
      .Name("transfer_connections_create")
      .Help("connections create nums")
      .Register(registry);
}

TransferClient::TransferClient(GrpcCache& pool, NameSource& names, std::string token, TransferCounters& counters)
    : pool_(pool), names_(names), token_(std::move(token)), counters_(counters) {}

bool TransferClient::MainAddr(std::string& addr) {
  auto cfg = Config();
  addr = cfg ? cfg->transfer.addr : std::string();
  if (!addr.empty()) return true;
  auto inst = names_.Instance("transferns");
  if (!inst) return false;
  addr = *inst;
  return true;
}

bool TransferClient::Update(Batch& batch, int attempt, std::string& err) {
  if (batch.metricvalues_size() == 0) return true;
  std::string addr;
  if (!MainAddr(addr)) {
    ERROR("[grpc][Update] get transfer addr from zk failed:");
    err = "get transfer addr from zk failed";
    return false;
  }
  GrpcConnPtr taken;
  bool isNew = false;
  std::string existed;
  if (!pool_.GetOneConn(addr, taken, isNew, existed, err)) {
    ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", addr, err);
    return false;
  }
  ConnLease conn(std::move(taken));
  if (!existed.empty()) addr = existed;
  if (isNew) {
    int64_t total = counters_.TransferCreateGrpcConnections.fetch_add(1) + 1;
    if (auto* fam = gauge_.load()) fam->Add({{"connections", "TransferCreate"}}).Set(static_cast<double>(total));
  }

  batch.set_sessionid(NewUUID());
  batch.set_ip(CurrentIp());
  batch.clear_token();
  if (attempt == 0 && LogOn(kDebug)) {
    DEBUGF("[grpc][Update] request to transfer: %s,body: %s", addr, RequestText(batch).str());
  }

  vigil3::TransferResponse resp;
  grpc::Status st;
  {
    TokenScope token(batch, token_);
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    st = vigil3::Transfer::NewStub(conn->C)->Update(&ctx, batch, &resp);
  }
  if (!st.ok()) {
    err = StatusText(st.error_code(), st.error_message());
    ERRORF("[grpc][Update] sender to transfer: %s failed: %s", addr, err);
    pool_.ClearConn({addr});
    return false;
  }
  counters_.TransferSuccessNum.fetch_add(batch.metricvalues_size());
  counters_.TransferCurrentLatency.store(resp.latency());
  RaiseMax(counters_.TransferMaxLatency, resp.latency());
  DEBUGF("[grpc][Update] response from transfer: %s,body: %s", addr, ResponseJson(resp));
  return true;
}

bool TransferClient::UpdateGary(Batch& batch, std::string& err) {
  auto inst = names_.Instance("transfergray");
  if (!inst) {
    ERROR("[grpc][UpdateGary] get transfer addr from zk failed:");
    err = "get UpdateGary addr from zk failed";
    return false;
  }
  const std::string& addr = *inst;
  auto ch = DialOnce(addr, err);
  if (!ch) {
    ERRORF("[grpc][UpdateGary] connection to transfer %s failed: %s", addr, err);
    return false;
  }
  batch.set_sessionid(NewUUID());
  batch.set_ip(CurrentIp());
  batch.clear_token();
  if (LogOn(kInfo)) INFOF("[grpc][UpdateGary] request to transfer: %s,body: %s", addr, RequestText(batch).str());
  vigil3::TransferResponse resp;
  grpc::Status st;
  {
    TokenScope token(batch, token_);
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    st = vigil3::Transfer::NewStub(ch)->Update(&ctx, batch, &resp);
  }
  if (!st.ok()) {
    err = StatusText(st.error_code(), st.error_message());
    ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s", addr, err);
    return false;
  }
  INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", addr, ResponseJson(resp));
  return true;
}

bool TransferClient::StringUpdate(const StringMetricList& values, std::string& err) {
  std::string addr;
  if (!MainAddr(addr)) {
    ERROR("[grpc][StringUpdate] get transfer addr from zk failed:");
    err = "get transfer addr from zk failed";
    return false;
  }
  auto ch = DialOnce(addr, err);
  if (!ch) {
    ERRORF("[grpc][StringUpdate] connection to transfer %s failed: %s", addr, err);
    return false;
  }
  vigil3::TransferStringRequest req;
  req.set_sessionid(NewUUID());
  req.set_ip(CurrentIp());
  req.mutable_metricvalues()->Reserve(static_cast<int>(values.size()));
  for (const auto& v : values) *req.add_metricvalues() = *v;
  if (LogOn(kInfo)) {
    INFOF("[grpc][StringUpdate] request to transfer: %s,body: %s", addr, FormatTransferStringRequest(req));
  }
  vigil3::TransferStringResponse resp;
  grpc::Status st;
  {
    TokenScope token(req, token_);
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    st = vigil3::Transfer::NewStub(ch)->StringUpdate(&ctx, req, &resp);
  }
  if (!st.ok()) {
    err = StatusText(st.error_code(), st.error_message());
    ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s", addr, err);
    return false;
  }
  INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", addr, ResponseJson(resp));
  return true;
}

bool TransferClient::ThirdPartUpload(vigil3::TransferRequest& request, int attempt, ResultTable& table,
                                     std::string& err) {
  const int64_t n = request.metricvalues_size();
  table.clear();
  table["Total"] = n;
  table["Valid"] = int64_t{0};
  table["SessionId"] = request.sessionid();
  if (n == 0) {
    table["Message"] = std::string("empty point");
    table["RetCode"] = kRetEmptyPoint;
    return true;
  }
  std::string addr;
  if (!MainAddr(addr)) {
    ERROR("[grpc][ThirdPartUpdate] get transfer addr from zk failed:");
    err = "get transfer addr from zk failed";
    table["Message"] = err;
    table["RetCode"] = kRetNoAddr;
    return false;
  }
  vigil3::TransferResponse resp;
  const RelayStep step = RelayUpload("ThirdPartUpdate", addr, request, attempt, resp, err);
  if (step != RelayStep::kDone) {
    table["Message"] = err;
    table["RetCode"] = step == RelayStep::kDial    ? kRetDialFailed
                       : step == RelayStep::kToken ? kRetEmptyToken
                                                   : kRetCallFailed;
    return false;
  }
  counters_.ThirdPartSuccessNum.fetch_add(n);
  counters_.ThirdPartCurrentLatency.store(resp.latency());
  RaiseMax(counters_.ThirdPartMaxLatency, resp.latency());
  if (resp.invalid() < 1) {
    table["Valid"] = n;
    return true;
  }
  counters_.ThirdPartInvalidPoints.store(resp.invalid());
  if (resp.invalid() == n) {
    table["Invalid"] = resp.invalid();
    err = PointsText(n, resp.invalid());
    table["Message"] = err;
    table["RetCode"] = kRetAllInvalid;
    return false;
  }
  table["Valid"] = n - resp.invalid();
  table["Invalid"] = resp.invalid();
  table["Message"] = PointsText(resp.total(), resp.invalid());
  return true;
}

bool TransferClient::ThirdPartGaryUpload(vigil3::TransferRequest& request, int attempt, ResultTable& table,
                                         std::string& err) {
  const int64_t n = request.metricvalues_size();
  table.clear();
  table["Total"] = n;
  table["Invalid"] = int64_t{0};
  table["SessionID"] = request.sessionid();
  if (n == 0) return true;
  auto inst = names_.Instance("transfergray");
  if (!inst) {
    ERROR("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed");
    err = "get UpdateGary addr from zk failed";
    table["Message"] = std::string("get transfer addr from zk failed");
    return false;
  }
  const std::string& addr = *inst;
  vigil3::TransferResponse resp;
  if (RelayUpload("ThirdPartGaryUpload", addr, request, attempt, resp, err) != RelayStep::kDone) {
    table["Message"] = err;
    return false;
  }
  counters_.ThirdPartGraySuccessNum.fetch_add(n);
  counters_.ThirdPartGrayCurrentLatency.store(resp.latency());
  RaiseMax(counters_.ThirdPartGrayMaxLatency, resp.latency());
  if (resp.invalid() < 1) {
    table["Valid"] = n;
    return true;
  }
  counters_.ThirdPartGrayInvalidPoints.store(resp.invalid());
  if (resp.invalid() == n) {
    table["Invalid"] = resp.invalid();
    err = PointsText(resp.total(), resp.invalid());
    table["Message"] = err;
    return false;
  }
  table["Valid"] = n - resp.invalid();
  table["Invalid"] = resp.invalid();
  table["Message"] = PointsText(resp.total(), resp.invalid());
  return true;
}

TransferCounters& TransferStats() {
  static TransferCounters counters;
  return counters;
}

}  // namespace vigil
