#include "rpc/unary_call.h"

#include "rpc/tls_probe.h"

#include "util/clock.h"

namespace vigil {
namespace {

const char* CodeName(int code) {
  static const char* const names[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  return code >= 0 && code < 17 ? names[code] : "Unknown";
}

}  // namespace

std::string StatusText(int code, const std::string& message) {
  return std::string("rpc error: code = ") + CodeName(code) + " desc = " + message;
}

absl::Status CallStatus(const grpc::Status& st) {
  // gRPC and absl number their codes alike.
  const int code = static_cast<int>(st.error_code());
  return absl::Status(static_cast<absl::StatusCode>(code), StatusText(code, st.error_message()));
}

std::chrono::system_clock::time_point CallDeadline(int64_t timeoutSeconds) {
  // A time limit of 0 or less has passed already. A deadline of exactly now is not enough
  // for that: gRPC rounds deadlines up to its timer's granularity, so a quick call on a
  // ready connection could still succeed.
  if (timeoutSeconds <= 0) return std::chrono::system_clock::now() - std::chrono::seconds(1);
  return SaturatingAdd(std::chrono::system_clock::now(), SaturatingSeconds(timeoutSeconds));
}

absl::StatusOr<CallChannel> CallChannel::Open(const ChannelSource& source) {
  CallChannel ch;
  if (source.kind_ == ChannelSource::Kind::kOnce) {
    std::string err;
    ch.tls_ = source.tls_;
    ch.once_ = DialOnce(source.addr_, ch.tls_.get(), err);
    if (!ch.once_) return absl::UnavailableError(err);
    ch.addr_ = source.addr_;
    ch.dialled_ = true;
    return ch;
  }
  absl::StatusOr<PooledConn> conn = source.kind_ == ChannelSource::Kind::kPooled
                                        ? source.pool_->GetOneConn(source.addr_)
                                        : source.pool_->GetOneHbsConn();
  if (!conn.ok()) return conn.status();
  ch.lease_ = std::move(conn->conn);
  ch.pool_ = source.pool_;
  ch.tls_ = source.pool_->TlsInForce();
  ch.addr_ = ch.lease_->addr();
  ch.dialled_ = conn->dialled;
  return ch;
}

void CallChannel::Failed() {
  if (pool_) pool_->ClearConn({addr_});
}

void CallChannel::ExplainUnavailable() const {
  if (tls_) LogTlsRefusal(addr_, *tls_);
}

}  // namespace vigil
