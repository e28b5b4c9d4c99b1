#pragma once
// One unary call to a transfer or heartbeat server, made the way every such call of the
// agent is made:
//   1. a channel: a connection taken from a pool, or a channel of its own for the call;
//   2. a fresh session id in the request, when asked;
//   3. the caller's `ready` hook, which completes the request or refuses the call;
//   4. the deadline now + timeout seconds (0 or less: already passed, so the call fails
//      at once with DeadlineExceeded);
//   5. the caller's hooks for the request, response and failure lines, so that every call
//      keeps its own log texts.
// A pooled connection is given back however the call ends. After a failed call the
// connection's server is dropped from its pool: its idle connections are closed, and this
// one too when it is given back, so that the next call dials anew (unless the caller keeps
// the server, see CallOptions).
#include <absl/status/status.h>
#include <absl/status/statusor.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rpc/grpc_cache.h"
#include "util/uuid.h"

namespace vigil {

// A gRPC status as an error text: "rpc error: code = Unavailable desc = ...".
std::string StatusText(int code, const std::string& message);

// A failed gRPC status as the absl::Status of the same code, with StatusText as message.
absl::Status CallStatus(const grpc::Status& st);

// The deadline of a call started now; one already past for a limit of 0 or less.
std::chrono::system_clock::time_point CallDeadline(int64_t timeoutSeconds);

// Where the channel of a call comes from.
class ChannelSource {
 public:
  // GetOneConn(addr) of the pool: any idle connection, else one dialled to `addr`.
  static ChannelSource Pooled(GrpcCache& pool, std::string addr) {
    return ChannelSource(Kind::kPooled, &pool, std::move(addr));
  }
  // GetOneHbsConn() of the pool: the heartbeat server the hash ring gives this host.
  static ChannelSource Heartbeat(GrpcCache& pool) { return ChannelSource(Kind::kHeartbeat, &pool, std::string()); }
  // DialOnce(addr, tls): a channel of its own, dropped after the call; TLS with `tls`,
  // plaintext for null.
  static ChannelSource Once(std::string addr, std::shared_ptr<const TlsMaterial> tls) {
    ChannelSource s(Kind::kOnce, nullptr, std::move(addr));
    s.tls_ = std::move(tls);
    return s;
  }

  // The address asked for; empty for the heartbeat pool, which chooses its own.
  const std::string& addr() const { return addr_; }

 private:
  friend class CallChannel;
  enum class Kind { kPooled, kHeartbeat, kOnce };
  ChannelSource(Kind kind, GrpcCache* pool, std::string addr) : kind_(kind), pool_(pool), addr_(std::move(addr)) {}

  Kind kind_;
  GrpcCache* pool_;
  std::string addr_;
  std::shared_ptr<const TlsMaterial> tls_;  // for Once
};

// The channel of one call.
class CallChannel {
 public:
  // Takes or dials the channel. A failure is logged by the pool for pooled channels; its
  // message is the pool's or the dial's error text.
  static absl::StatusOr<CallChannel> Open(const ChannelSource& source);

  CallChannel(CallChannel&&) = default;
  CallChannel& operator=(CallChannel&&) = default;

  // The server the call goes to: for a connection taken idle from the transfer pool the
  // one it leads to, which need not be the address asked for.
  const std::string& addr() const { return addr_; }
  // Dialled for this call rather than taken idle from a pool (always so for a channel of
  // its own).
  bool dialled() const { return dialled_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return lease_ ? lease_->C : once_; }

  // After a failed call: a pooled connection's server leaves its pool.
  void Failed();
  // After a call that failed as unavailable over TLS: logs why the handshake fails, when
  // it does (see tls_probe.h).
  void ExplainUnavailable() const;

 private:
  CallChannel() = default;

  // A pooled connection, given back when the channel ends; or a channel of its own.
  ConnLease lease_;
  GrpcCache* pool_ = nullptr;
  std::shared_ptr<grpc::Channel> once_;
  std::string addr_;
  bool dialled_ = false;
  std::shared_ptr<const TlsMaterial> tls_;  // the TLS files the channel was made with
};

struct CallOptions {
  // Seconds from the start of the call; 0 or less fails it at once.
  int64_t timeout_seconds = 0;
  // Sets a new session id (NewUUID) in the request once the channel is there.
  bool new_session = false;
  // When set, the request carries this token during the call only: no hook sees it, and
  // the request does not keep it. Only for requests that have a token.
  const std::string* token = nullptr;
  // After a failed call the pooled connection is only given back (GrpcConn::Close closes
  // it when it is unusable) and its server stays in the pool: the heartbeat calls, whose
  // one server is chosen by the hash ring, not by a failure.
  bool keep_server_on_failure = false;
};

// The caller's parts of a call, each optional. `addr` is CallChannel::addr(), except for
// no_channel, which gets ChannelSource::addr().
struct CallHooks {
  // The channel could not be had; the call ends with that status.
  std::function<void(const std::string& addr, const absl::Status& st)> no_channel;
  // The channel is there: completes the request, or refuses the call by returning an error
  // (the call then ends with it, and a pooled connection goes back to its pool).
  std::function<absl::Status(const CallChannel& ch)> ready;
  // Just before the call.
  std::function<void(const std::string& addr)> request;
  // After a successful call.
  std::function<void(const std::string& addr)> response;
  // After a failed call, before its server is dropped from the pool.
  std::function<void(const std::string& addr, const absl::Status& st)> failure;
};

namespace detail {

// Puts the token into the request for the call only.
template <class Request>
class CallToken {
 public:
  CallToken(Request& r, const std::string* token) {
    if constexpr (requires { r.mutable_token(); }) {
      if (token) {
        token_ = r.mutable_token();
        *token_ = *token;
      }
    }
  }
  ~CallToken() {
    if (token_) token_->clear();
  }
  CallToken(const CallToken&) = delete;
  CallToken& operator=(const CallToken&) = delete;

 private:
  std::string* token_ = nullptr;
};

}  // namespace detail

// Calls `method` (e.g. &vigil3::Transfer::Stub::Update) with `request` over a channel from
// `source`; OK when the server answered, `response` then holds its answer. The error is
// the one the channel, the `ready` hook or the call ended with.
template <class Stub, class Request, class Response>
absl::Status UnaryCall(const ChannelSource& source, const CallOptions& options,
                       grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*), Request& request,
                       Response& response, const CallHooks& hooks = {}) {
  absl::StatusOr<CallChannel> ch = CallChannel::Open(source);
  if (!ch.ok()) {
    if (hooks.no_channel) hooks.no_channel(source.addr(), ch.status());
    return ch.status();
  }
  if (options.new_session) request.set_sessionid(NewUUID());
  if (hooks.ready) {
    if (absl::Status refused = hooks.ready(*ch); !refused.ok()) return refused;
  }
  if (hooks.request) hooks.request(ch->addr());
  grpc::Status st;
  {
    detail::CallToken<Request> token(request, options.token);
    grpc::ClientContext ctx;
    ctx.set_deadline(CallDeadline(options.timeout_seconds));
    Stub stub(ch->channel());
    st = (stub.*method)(&ctx, request, &response);
  }
  if (!st.ok()) {
    absl::Status failed = CallStatus(st);
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE) ch->ExplainUnavailable();
    if (hooks.failure) hooks.failure(ch->addr(), failed);
    if (!options.keep_server_on_failure) ch->Failed();
    return failed;
  }
  if (hooks.response) hooks.response(ch->addr());
  return absl::OkStatus();
}

}  // namespace vigil
