#pragma once
// The agent's thin layer over the ZooKeeper C client: one shared session per connection
// string, opened on demand and replaced when it is no longer usable, and the two reads the
// agent needs (a node's data, a node's children), each also with a time limit. The agent
// only reads ZooKeeper; when the operators protect its namespaces with ACLs, every session
// carries the agent's credential (ZkOptions::auth).
#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/zk_auth.h"
#include "util/clock.h"

struct _zhandle;

namespace vigil {

// Session states as the agent tells them apart.
enum class ZkState {
  kUnknown,
  kDisconnected,
  kConnecting,
  kConnected,
  kHasSession,
  kExpired,
  kAuthFailed,
  kConnectedReadOnly,
  kSaslAuthenticated,
  kUnnamed,  // a library state the agent has no name for
};

// "StateUnknown", "StateDisconnected", ...; "unknown state" for kUnnamed.
std::string_view ZkStateName(ZkState s);
// The C client's state number: 0 (socket closed after a failed or lost connection) is
// disconnected; 999 (not started yet), connecting and associating are connecting; the
// connected state carries a session.
ZkState ZkStateFromLibrary(int state);

// How sessions are opened. Tests shorten the pauses.
struct ZkOptions {
  std::chrono::milliseconds session_timeout{3000};
  // Pause between state checks while a session is being opened, and how many checks that
  // still find it connecting end the attempt.
  Duration connecting_pause = std::chrono::seconds(1);
  int connecting_limit = 10;
  // A session seen disconnected while opening has failed with every server when, for this
  // long, no connection of it gets past the TCP handshake: the C client passes through the
  // disconnected state for a moment on its way from one server to the next.
  Duration disconnected_hold = std::chrono::milliseconds(500);
  // The credential added to every session the pool opens, the first and each one that
  // replaces an expired one (the library sends it again on every reconnection of a
  // session). None by default.
  ZkAuth auth;
};

// One notification of a one-shot watch.
struct ZkEvent {
  std::string type;  // "EventNodeChildrenChanged", "EventNodeDeleted", "EventNotWatching", ...
  ZkState state = ZkState::kUnknown;
  std::string path;
  std::string err;  // empty when the watch fired normally
  std::string server;
  std::string ToString() const;
};

// A watch set by a read; fires once.
class ZkWatch {
 public:
  using Callback = std::function<void(const ZkEvent&)>;
  void Fire(ZkEvent e);
  ZkEvent Wait();
  std::optional<ZkEvent> WaitFor(Duration d);
  bool Fired() const;
  // Calls `fn` once with the event, instead of a thread waiting for it: on the thread that
  // fires the watch (the library's event thread: `fn` must not block), or at once on the
  // caller's thread when it has fired already.
  void Then(Callback fn);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ZkEvent> event_;
  Callback then_;  // guarded by mu_
};

// One library session. Closing happens when the last holder lets go; watches still
// pending then fire with a closing error.
class ZkSession {
 public:
  ~ZkSession();
  ZkSession(const ZkSession&) = delete;
  ZkSession& operator=(const ZkSession&) = delete;

  // Asks the library for a session over `hosts` ("h1:p1,h2:p2") that presents `auth`
  // (when enabled) as soon as it is connected. Never blocks on the network; fails only
  // when the library refuses at once. A refused credential is logged once per session.
  static absl::StatusOr<std::shared_ptr<ZkSession>> Start(const std::string& hosts,
                                                          std::chrono::milliseconds session_timeout,
                                                          const ZkAuth& auth = {});

  ZkState State() const;
  int LibraryState() const;
  // Number of session notifications so far.
  uint64_t Events();
  // Waits up to `d` for a session notification after the first `seen`.
  void WaitForEvent(Duration d, uint64_t seen);
  // Whether, for the whole of `hold`, no connection gets past the TCP handshake.
  bool KeepsFailing(Duration hold) const;
  std::string CurrentServer() const;
  // The server's id of this session; 0 before it has one.
  int64_t SessionId() const;

  // Library reads; they block until the server answers or the connection fails.
  absl::StatusOr<std::string> Get(const std::string& path) const;
  absl::StatusOr<std::vector<std::string>> Children(const std::string& path) const;
  absl::StatusOr<std::vector<std::string>> ChildrenW(const std::string& path, std::shared_ptr<ZkWatch>* watch);
  // The same reads sent without blocking and waited for at most `limit`; past it the
  // error is DeadlineExceeded with `timeout_text`, and the late answer is dropped.
  absl::StatusOr<std::string> GetWithin(const std::string& path, Duration limit, const char* timeout_text) const;
  absl::StatusOr<std::vector<std::string>> ChildrenWithin(const std::string& path, Duration limit,
                                                          const char* timeout_text) const;

 private:
  ZkSession() = default;
  static void OnSessionEvent(_zhandle* zh, int type, int state, const char* path, void* ctx);
  static void OnWatchEvent(_zhandle* zh, int type, int state, const char* path, void* ctx);
  static void OnAuthDone(int rc, const void* data);
  // Logs, once for the session, that the server refused the credential.
  void ReportAuthRefused();
  void FireWatch(uint64_t id, ZkEvent e);
  void FireAll(const std::string& err, ZkState state);

  _zhandle* zh_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t events_ = 0;
  uint64_t next_watch_ = 0;
  std::map<uint64_t, std::shared_ptr<ZkWatch>> watches_;
  std::string hosts_;
  std::atomic<bool> auth_refused_{false};
};

class ZkConnPool;

// A shared session as handed out by the pool.
class ZkConn {
 public:
  ZkConn() = default;
  ZkConn(std::shared_ptr<ZkSession> c, ZkConnPool* p) : conn(std::move(c)), pool(p) {}

  // The data of one node.
  absl::StatusOr<std::string> GetNode(const std::string& path) const;
  absl::StatusOr<std::string> GetNodeWithTimeout(const std::string& path, Duration timeout) const;
  // The names (not paths) of a node's children, in the order the server gives them.
  absl::StatusOr<std::vector<std::string>> ListChildren(const std::string& path) const;
  absl::StatusOr<std::vector<std::string>> ListChildrenWithTimeout(const std::string& path, Duration timeout) const;
  // The children and a watch that fires once when they change, when the node goes away or
  // when the session ends.
  absl::StatusOr<std::vector<std::string>> ChildrenW(const std::string& path, std::shared_ptr<ZkWatch>* watch) const;

  std::shared_ptr<ZkSession> conn;
  ZkConnPool* pool = nullptr;

 private:
  // The session to read on: this one, or a fresh one when this one is disconnected.
  absl::StatusOr<std::shared_ptr<ZkSession>> Usable() const;
};

class ZkConnPool {
 public:
  explicit ZkConnPool(ZkOptions options = {}) : options_(options) {}
  ZkConnPool(const ZkConnPool&) = delete;
  ZkConnPool& operator=(const ZkConnPool&) = delete;

  // The shared session for this connection string, opened if needed.
  absl::StatusOr<ZkConn> GetZkInstance(const std::string& connstr);
  // Opens a new session and stores it under the connection string.
  absl::StatusOr<ZkConn> initZkConn(const std::string& connstr);
  // The connection string under which `c` is stored.
  absl::StatusOr<std::string> getConnstrByConn(const ZkConn& c) const;

  const ZkOptions& options() const { return options_; }

 private:
  const ZkOptions options_;
  mutable std::mutex ZkConnPoolMu;
  std::map<std::string, std::shared_ptr<ZkSession>> ZkConnPool_;
};

// The library's host list for a connection string: a server without a port gets 2181.
std::string ZkHosts(std::string_view connstr);

// Error texts as they are logged.
inline std::string ErrorText(const absl::Status& s) { return std::string(s.message()); }

}  // namespace vigil
