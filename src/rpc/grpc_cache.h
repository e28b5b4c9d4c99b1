#pragma once
// Pools of idle gRPC client connections: the transfer pool (GGrpcCache) and the heartbeat
// pool (HbsGrpcCache). A connection is in its pool only while idle; a caller that takes
// one holds it in a ConnLease, which gives it back with GrpcConn::Close when it ends.
// Idle lists are first in, first out. Addresses are dropped from a pool when a call to them fails or when they
// leave the name service.
#include <absl/status/statusor.h>
#include <grpcpp/channel.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "config/tls_material.h"
#include "rpc/name_source.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/timer_pool.h"

namespace vigil {

class GrpcCache;

// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
const char* ConnStateName(grpc_connectivity_state s);

// A channel created without waiting for the connection: TLS with `tls`, plaintext for
// null. Pooled channels ignore proxy settings of the environment and get a connection of
// their own.
std::shared_ptr<grpc::Channel> DialPooled(const std::string& addr, const TlsMaterial* tls, std::string& err);
// A channel for one call: without waiting, with the library's proxy handling.
std::shared_ptr<grpc::Channel> DialOnce(const std::string& addr, const TlsMaterial* tls, std::string& err);

class GrpcConn {
 public:
  GrpcConn(std::shared_ptr<grpc::Channel> c, std::string addr, int64_t timeStamp, GrpcCache* cache)
      : C(std::move(c)), addr_(std::move(addr)), timeStamp_(timeStamp), gCache_(cache) {}

  std::shared_ptr<grpc::Channel> C;
  const std::string& addr() const { return addr_; }
  int64_t timeStamp() const { return timeStamp_; }
  GrpcCache* gCache() const { return gCache_; }

  grpc_connectivity_state State() const { return C->GetState(false); }
  // TRANSIENT_FAILURE or SHUTDOWN.
  bool Unusable() const;

  // Gives a connection back: an unusable one is closed, any other returns to its pool.
  static void Close(std::unique_ptr<GrpcConn> conn);

 private:
  friend class GrpcCache;
  std::string addr_;
  int64_t timeStamp_;
  GrpcCache* gCache_;
};

using GrpcConnPtr = std::unique_ptr<GrpcConn>;

// Gives the connection back when it goes out of scope.
class ConnLease {
 public:
  ConnLease() = default;
  explicit ConnLease(GrpcConnPtr c) : c_(std::move(c)) {}
  ConnLease(ConnLease&&) = default;
  ConnLease& operator=(ConnLease&& o) {
    Release();
    c_ = std::move(o.c_);
    return *this;
  }
  ~ConnLease() { Release(); }
  GrpcConn* operator->() const { return c_.get(); }
  GrpcConn* get() const { return c_.get(); }
  explicit operator bool() const { return c_ != nullptr; }
  void Release() {
    if (c_) GrpcConn::Close(std::move(c_));
  }
  // Ends the lease without giving the connection back: the caller owns it from now on.
  GrpcConnPtr Detach() { return std::move(c_); }

 private:
  GrpcConnPtr c_;
};

// A connection taken from a pool, and how it was found.
struct PooledConn {
  ConnLease conn;
  // Dialled anew for this caller rather than taken idle from the pool.
  bool dialled = false;
  // The address of the idle list it came from; empty when dialled.
  std::string existed_addr;
};

class GrpcCache {
 public:
  static constexpr int64_t kExpirySeconds = 1800;

  explicit GrpcCache(NameSource& names, Clock& clock = SystemClock(), Random& random = ProcessRandom(),
                     const RuntimeConfig& config = ProcessConfig());
  ~GrpcCache();
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // Transfer pool: any idle connection, whatever server it leads to, else a new dial to
  // `addr`. The status message is the error text the failure was logged with.
  absl::StatusOr<PooledConn> GetOneConn(const std::string& addr);

  // Heartbeat pool: a connection to the heartbeat server the hash ring assigns to the
  // current "ip" among the instances of "heartbeatns".
  absl::StatusOr<PooledConn> GetOneHbsConn();

  // Puts the connection at the end of its address's list, or closes it when the
  // address was cleared meanwhile.
  void RestoreConn(GrpcConnPtr conn, const std::string& addr);
  // Drops the lists of these addresses and closes their idle connections.
  void ClearConn(const std::vector<std::string>& addrs);

  // The expiry as a job of `timers` (which runs on this cache's clock): every 1800
  // seconds, clears the addresses that are no longer instances of `shortName`; the next
  // check is due one period after the last (or after now, when that has passed). The job
  // ends once Stop() was requested.
  void AddExpiryJob(TimerPool& timers, const std::string& shortName);
  // One check of the expiry job.
  void ClearExpiredOnce(const std::string& shortName);
  // Ends the expiry jobs at their next run.
  void Stop() { stop_.request_stop(); }

  // Address -> idle connections, and address -> their creation times as local
  // "YYYY-MM-DD hh:mm:ss", in list order.
  std::map<std::string, int64_t> GetConnNums() const;
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

  // The TLS files in force for new dials (null while TLS is off); held by the caller.
  std::shared_ptr<const TlsMaterial> TlsInForce() const;

 private:
  absl::StatusOr<PooledConn> TakeOrDial(const std::string& addr, bool any);

  NameSource& names_;
  Clock& clock_;
  Random& random_;
  const RuntimeConfig& config_;  // the host address that picks a heartbeat server
  mutable std::shared_mutex mu_;
  std::map<std::string, std::deque<GrpcConnPtr>> grpcCache_;
  std::stop_source stop_;  // requested by Stop()
};

}  // namespace vigil
