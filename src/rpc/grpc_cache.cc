/*
 * Lends out gRPC channels and keeps returned ones for reuse, in one queue per server address.
 * TakeOrDial hands out an idle connection or dials a new one, and GrpcConn::Close brings it back
 * through RestoreConn. An address must have an entry in grpcCache_ for its connections to be kept:
 * dialling creates the entry, and ClearConn removes it once the name source no longer lists the
 * server. The map is guarded by mu_, while dialling and dropping cleared connections happen
 * outside the lock.
 */
#include "rpc/grpc_cache.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <ctime>
#include <mutex>

#include "config/global_config.h"
#include "log/logger.h"
#include "rpc/channel_credentials.h"
#include "rpc/hash_ring.h"

namespace vigil {

const char* ConnStateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  // Reached only for a value outside the enumeration.
  return "Invalid-State";
}

std::shared_ptr<grpc::Channel> DialPooled(const std::string& addr, const TlsMaterial* tls, std::string& err) {
  if (addr.empty()) {
    err = "empty address";
    return nullptr;
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Every pooled connection is a connection of its own: closing a broken one and
  // dialling anew must not land on the same shared subchannel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  CheckServerName(tls, args);
  // Creating a channel does not wait for a connection, so a non-null result does not show that the
  // server can be reached.
  auto ch = grpc::CreateCustomChannel(addr, ChannelCredentialsFor(tls), args);
  if (!ch) err = "cannot create channel to " + addr;
  return ch;
}

// Unlike DialPooled, this leaves the proxy and subchannel settings at gRPC's defaults, so the
// channel may share a connection with another one to the same address.
std::shared_ptr<grpc::Channel> DialOnce(const std::string& addr, const TlsMaterial* tls, std::string& err) {
  if (addr.empty()) {
    err = "empty address";
    return nullptr;
  }
  grpc::ChannelArguments args;
  CheckServerName(tls, args);
  auto ch = grpc::CreateCustomChannel(addr, ChannelCredentialsFor(tls), args);
  if (!ch) err = "cannot create channel to " + addr;
  return ch;
}

bool GrpcConn::Unusable() const {
  // Idle and connecting channels count as usable, because gRPC connects when a call is made.
  auto s = State();
  return s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN;
}

void GrpcConn::Close(GrpcConnPtr conn) {
  if (!conn) return;
  if (conn->Unusable() || conn->gCache_ == nullptr) return;  // closed by dropping the channel
  GrpcCache* cache = conn->gCache_;
  // Copied before the move, since RestoreConn may destroy the connection and the address with it.
  std::string addr = conn->addr_;
  cache->RestoreConn(std::move(conn), addr);
}

GrpcCache::GrpcCache(NameSource& names, Clock& clock, Random& random, const RuntimeConfig& config)
    : names_(names), clock_(clock), random_(random), config_(config) {}

GrpcCache::~GrpcCache() = default;

// With `any` set, `addr` is only where to dial when no usable idle connection turns up, and the
// connection returned may lead to another server. Otherwise only the queue of `addr` is searched.
// The address in the result is filled in for a reused connection and empty for a new one.
absl::StatusOr<PooledConn> GrpcCache::TakeOrDial(const std::string& addr, bool any) {
  GrpcConnPtr conn;
  std::string existedAddr;
  {
    std::unique_lock lk(mu_);
    if (any) {
      // Any idle connection will do; start at a random list so that several idle
      // servers share the load.
      std::vector<std::deque<GrpcConnPtr>*> lists;
      // The pointers into the map stay valid because the lock is held until the address has been
      // copied.
      std::vector<const std::string*> keys;
      for (auto& [k, l] : grpcCache_) {
        if (!l.empty()) {
          lists.push_back(&l);
          keys.push_back(&k);
        }
      }
      if (!lists.empty()) {
        size_t i = static_cast<size_t>(random_.Int(static_cast<int64_t>(lists.size())));
        // Taken from the front while RestoreConn appends at the back, so the connection that has
        // waited longest goes first.
        conn = std::move(lists[i]->front());
        lists[i]->pop_front();
        existedAddr = *keys[i];
      }
    } else if (auto it = grpcCache_.find(addr); it != grpcCache_.end() && !it->second.empty()) {
      conn = std::move(it->second.front());
      it->second.pop_front();
      existedAddr = it->first;
    }
  }
  if (conn && conn->Unusable()) {
    ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", conn->addr());
    // Only one idle connection is tried. After a broken one a new connection is dialled to `addr`,
    // even if the broken one led elsewhere.
    conn.reset();
    existedAddr.clear();
  }
  if (conn) {
    if (any) {
      if (auto s = conn->State(); s != GRPC_CHANNEL_READY) {
        INFOF("[grpc][GetOneConn] status info,status:%v, addr:%s\n", ConnStateName(s), conn->addr());
      }
    }
    return PooledConn{ConnLease(std::move(conn)), false, std::move(existedAddr)};
  }
  std::string err;
  // Holding the shared pointer keeps the material alive during the dial, even if the configuration
  // is replaced meanwhile.
  const std::shared_ptr<const TlsMaterial> tls = TlsInForce();
  auto ch = DialPooled(addr, tls.get(), err);
  if (!ch) {
    ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n", err, addr);
    return absl::UnavailableError(err);
  }
  // The connection keeps a plain pointer to this cache for its way back, so it must be closed
  // before the cache is destroyed.
  conn = std::make_unique<GrpcConn>(std::move(ch), addr, UnixSeconds(clock_), this);
  {
    std::unique_lock lk(mu_);
    // Makes the empty queue that RestoreConn looks for; a queue already there is left as it is.
    grpcCache_.try_emplace(addr);
  }
  return PooledConn{ConnLease(std::move(conn)), true, std::string()};
}

absl::StatusOr<PooledConn> GrpcCache::GetOneConn(const std::string& addr) { return TakeOrDial(addr, true); }

absl::StatusOr<PooledConn> GrpcCache::GetOneHbsConn() {
  std::string err;
  std::set<std::string> addrs;
  if (!GetAllServiceAddr(names_, "heartbeatns", addrs, err)) {
    ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n", err);
    return absl::UnavailableError(err);
  }
  HashRing ring;
  for (const auto& a : addrs) ring.Add(a);
  std::string chosen;
  ConfigPtr cfg = config_.Current();
  // This host's own ip is the key on the ring, which is rebuilt from the current address list at
  // each call.
  if (!ring.Get(cfg ? cfg->ip : std::string(), chosen, err)) {
    ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n", err);
    return absl::UnavailableError(err);
  }
  // Passes false because the server picked by the ring matters here, so an idle connection to
  // another one will not do.
  return TakeOrDial(chosen, false);
}

void GrpcCache::RestoreConn(GrpcConnPtr conn, const std::string& addr) {
  std::unique_lock lk(mu_);
  auto it = grpcCache_.find(addr);
  if (it == grpcCache_.end()) {
    lk.unlock();
    conn.reset();  // the address was cleared while the connection was in use
    return;
  }
  conn->timeStamp_ = UnixSeconds(clock_);
  it->second.push_back(std::move(conn));
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    std::deque<GrpcConnPtr> dropped;
    {
      std::unique_lock lk(mu_);
      auto it = grpcCache_.find(a);
      if (it == grpcCache_.end()) continue;
      // Connections on loan are not in the queue. With the entry erased, RestoreConn closes them
      // when they come back.
      dropped = std::move(it->second);
      grpcCache_.erase(it);
    }
    dropped.clear();  // closes them, outside the lock
  }
}

void GrpcCache::ClearExpiredOnce(const std::string& shortName) {
  std::string err;
  std::set<std::string> current;
  if (!GetAllServiceAddr(names_, shortName, current, err)) {
    ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", err);
    // A failed lookup leaves the pool untouched; going on with an empty list would clear every
    // address.
    return;
  }
  std::vector<std::string> gone;
  {
    // The shared lock ends with this block, as it must before ClearConn takes the same mutex
    // exclusively.
    std::shared_lock lk(mu_);
    for (const auto& [k, l] : grpcCache_) {
      if (!current.count(k)) gone.push_back(k);
    }
  }
  if (gone.empty()) return;
  std::string list = "[";
  for (size_t i = 0; i < gone.size(); ++i) list += (i ? " " : "") + gone[i];
  list += "]";
  INFOF("[grpc][ClearExpireConns] expire transfer nodes: %v\n", list);
  ClearConn(gone);
}

void GrpcCache::AddExpiryJob(TimerPool& timers, const std::string& shortName) {
  const Duration period = std::chrono::seconds(kExpirySeconds);
  const SysTime first = clock_.Now() + period;
  // The job holds `this`, so the cache must outlive it. Returning no time ends the job.
  timers.Add(first, [this, shortName, period, next = first]() mutable -> std::optional<SysTime> {
    if (stop_.stop_requested()) return std::nullopt;
    ClearExpiredOnce(shortName);
    next += period;
    // Missed rounds are skipped rather than made up. With a period of 10, a run due at 100 that
    // ends at 104 is followed by one at 110, but one that ends at 125 by one at 135.
    if (SysTime now = clock_.Now(); next <= now) next = now + period;
    return next;
  });
}

std::shared_ptr<const TlsMaterial> GrpcCache::TlsInForce() const {
  ConfigPtr cfg = config_.Current();
  // Null, and so a plaintext channel, when there is no configuration or it carries no TLS
  // material.
  return cfg ? cfg->tls.material : nullptr;
}

std::map<std::string, int64_t> GrpcCache::GetConnNums() const {
  std::map<std::string, int64_t> out;
  std::shared_lock lk(mu_);
  // Counts idle connections only, so an address whose connections are all on loan shows 0.
  for (const auto& [k, l] : grpcCache_) out[k] = static_cast<int64_t>(l.size());
  return out;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::map<std::string, std::vector<std::string>> out;
  std::shared_lock lk(mu_);
  for (const auto& [k, l] : grpcCache_) {
    auto& v = out[k];
    for (const auto& c : l) {
      time_t t = static_cast<time_t>(c->timeStamp());
      struct tm tm {};
      // Several threads may be here at once under the shared lock, so the variant that writes to
      // the caller's own struct is needed.
      localtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      v.emplace_back(buf);
    }
  }
  return out;
}

}  // namespace vigil
