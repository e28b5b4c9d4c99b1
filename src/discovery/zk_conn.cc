/*
 * Keeps one shared ZooKeeper session per connection string and reads node data and child names
 * through it. A read on a ZkConn first asks Usable for a session, which may go back to the
 * ZkConnPool for a new one; the ZkSession then calls the C client, either blocking or through a
 * ResultSlot with a time limit. Callbacks from the library's threads meet the callers' threads in
 * the event counter and the watch map, both guarded by the session's mu_. Callbacks given to a
 * ZkWatch run after these locks are released, and a session closes when its last shared_ptr goes.
 */
#include "discovery/zk_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zookeeper/zookeeper.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "log/logger.h"

namespace vigil {
namespace {

// Keeps empty entries, so "a,,b" gives "a", "", "b" and an empty string gives one empty entry; the
// result is never empty.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// "[a:1 b:2]": the server list as the messages show it.
std::string ServerList(std::string_view connstr) {
  std::string out = "[";
  auto servers = SplitComma(connstr);
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i) out.push_back(' ');
    out += servers[i];
  }
  out.push_back(']');
  return out;
}

// The library's debug level is one setting for the whole process, so the first session to start
// sets it for all.
std::once_flag g_library_setup;

// The least time between two routine resolutions of the server names.
constexpr std::chrono::milliseconds kServerResolutionDelay = std::chrono::minutes(1);

// An if chain because the library declares these event numbers as extern constants, which cannot
// be case labels.
std::string EventTypeName(int type) {
  if (type == ZOO_CREATED_EVENT) return "EventNodeCreated";
  if (type == ZOO_DELETED_EVENT) return "EventNodeDeleted";
  if (type == ZOO_CHANGED_EVENT) return "EventNodeDataChanged";
  if (type == ZOO_CHILD_EVENT) return "EventNodeChildrenChanged";
  if (type == ZOO_SESSION_EVENT) return "EventSession";
  if (type == ZOO_NOTWATCHING_EVENT) return "EventNotWatching";
  return fmt::format("Unknown event {}", type);
}

// These texts reach the holder of a watch as ZkEvent::err, which tells a session's end from a real
// change of the node.
constexpr char kSessionExpired[] = "zk: session has been expired by the server";
constexpr char kAuthFailed[] = "zk: client authentication failed";
constexpr char kClosing[] = "zk: zookeeper is closing";

// An asynchronous read's result travels from the library's completion thread through a
// slot of capacity one; a result that arrives after the caller has given up stays there
// and is dropped with the slot. The library calls every completion exactly once, with
// ZCLOSING when the session closes first, so the slot reference it holds is always freed.
template <class T>
struct ResultSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<absl::StatusOr<T>> value;

  // Never blocks on the reader, so the completion thread is free again at once, whether or not a
  // caller is still waiting.
  void Put(absl::StatusOr<T> v) {
    std::lock_guard lk(mu);
    value = std::move(v);
    cv.notify_all();
  }
  absl::StatusOr<T> Wait(Duration limit, const char* timeout_text) {
    std::unique_lock lk(mu);
    // The predicate is tested before the first sleep, so a result put before the caller gets here
    // is returned at once.
    if (!cv.wait_for(lk, limit, [&] { return value.has_value(); })) return absl::DeadlineExceededError(timeout_text);
    // Moves the result out, so a slot serves one Wait that succeeds.
    return std::move(*value);
  }
};

template <class T>
using SlotRef = std::shared_ptr<ResultSlot<T>>;

// Every library code becomes Unavailable: a missing node and a lost connection differ only in the
// message text.
absl::Status LibraryError(int rc) { return absl::UnavailableError(zerror(rc)); }

}  // namespace

// The switch has no default, so a compiler can warn when a new ZkState is left without a name.
std::string_view ZkStateName(ZkState s) {
  switch (s) {
    case ZkState::kUnknown:
      return "StateUnknown";
    case ZkState::kDisconnected:
      return "StateDisconnected";
    case ZkState::kConnecting:
      return "StateConnecting";
    case ZkState::kConnected:
      return "StateConnected";
    case ZkState::kHasSession:
      return "StateHasSession";
    case ZkState::kExpired:
      return "StateExpired";
    case ZkState::kAuthFailed:
      return "StateAuthFailed";
    case ZkState::kConnectedReadOnly:
      return "StateConnectedReadOnly";
    case ZkState::kSaslAuthenticated:
      return "StateSaslAuthenticated";
    case ZkState::kUnnamed:
      break;
  }
  return "unknown state";
}

// Yields neither kUnknown, kConnected nor kSaslAuthenticated; a live session shows as kHasSession.
// A number that matches no known state becomes kUnnamed, which the pool treats as not usable.
ZkState ZkStateFromLibrary(int state) {
  if (state == 0) return ZkState::kDisconnected;
  if (state == ZOO_NOTCONNECTED_STATE || state == ZOO_CONNECTING_STATE || state == ZOO_ASSOCIATING_STATE)
    return ZkState::kConnecting;
  if (state == ZOO_CONNECTED_STATE) return ZkState::kHasSession;
  if (state == ZOO_READONLY_STATE) return ZkState::kConnectedReadOnly;
  if (state == ZOO_EXPIRED_SESSION_STATE) return ZkState::kExpired;
  if (state == ZOO_AUTH_FAILED_STATE) return ZkState::kAuthFailed;
  return ZkState::kUnnamed;
}

// The doubled braces print as single ones, and an empty err prints as <nil>:
// "{Type:EventNodeDeleted State:StateHasSession Path:/a Err:<nil> Server:...}".
std::string ZkEvent::ToString() const {
  return fmt::format("{{Type:{} State:{} Path:{} Err:{} Server:{}}}", type, ZkStateName(state), path,
                     err.empty() ? "<nil>" : err, server);
}

// "a,b:2182" becomes "a:2181,b:2182". An empty entry stays empty, and an entry that already
// contains a colon is passed on as it is.
std::string ZkHosts(std::string_view connstr) {
  std::string out;
  auto servers = SplitComma(connstr);
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i) out.push_back(',');
    out += servers[i];
    if (!servers[i].empty() && servers[i].find(':') == std::string::npos) out += ":2181";
  }
  return out;
}

// ---- watches ----

void ZkWatch::Fire(ZkEvent e) {
  Callback then;
  {
    std::lock_guard lk(mu_);
    // The first event wins. A later one, such as the session's end after a node change, is
    // dropped, so waiters and the callback see the same event.
    if (event_) return;
    event_ = e;
    cv_.notify_all();
    // The callback is taken out under the lock but run after it is released, so it may call Fired
    // or Wait on this watch without locking against itself.
    then.swap(then_);
  }
  if (then) then(e);
}

// Fire and Then decide under the same lock: either the event is not there yet and Fire will find
// then_, or it is there and fn runs here. The event cannot slip between the two. A second call
// before the watch fires replaces the first callback.
void ZkWatch::Then(Callback fn) {
  std::unique_lock lk(mu_);
  if (!event_) {
    then_ = std::move(fn);
    return;
  }
  ZkEvent e = *event_;
  lk.unlock();
  fn(e);
}

// Blocks with no limit until the watch fires. The event stays stored, so several threads may wait
// and later calls return at once.
ZkEvent ZkWatch::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return event_.has_value(); });
  return *event_;
}

std::optional<ZkEvent> ZkWatch::WaitFor(Duration d) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, d, [&] { return event_.has_value(); })) return std::nullopt;
  return event_;
}

bool ZkWatch::Fired() const {
  std::lock_guard lk(mu_);
  return event_.has_value();
}

// ---- session ----

absl::StatusOr<std::shared_ptr<ZkSession>> ZkSession::Start(const std::string& hosts,
                                                            std::chrono::milliseconds session_timeout,
                                                            const ZkAuth& auth) {
  // The library's own log lines stay off: every failure reaches the agent's log in its own
  // words, and the library formats server addresses for them in a buffer that the threads
  // of all sessions share.
  std::call_once(g_library_setup, [] { zoo_set_debug_level(static_cast<ZooLogLevel>(0)); });
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<ZkSession> s(new ZkSession());
  s->hosts_ = hosts;  // before the library's threads exist: their callbacks read it
  // Cleared so that a non-zero value after a failed zookeeper_init comes from that call and not
  // from an earlier one.
  errno = 0;
  // The library gets a plain pointer as its context, not a share in the ownership, so it does not
  // keep the session alive. The null client id asks for a new session instead of resuming an old
  // one.
  s->zh_ = zookeeper_init(hosts.c_str(), &ZkSession::OnSessionEvent, static_cast<int>(session_timeout.count()), nullptr,
                          s.get(), 0);
  if (!s->zh_) {
    int e = errno;
    return absl::InvalidArgumentError(e ? std::strerror(e) : "zookeeper_init failed");
  }
  // The library resolves the server names again each time it checks its socket (every
  // ping); a changed name is still seen within kServerResolutionDelay, and on a lost
  // connection at once.
  zoo_set_servers_resolution_delay(s->zh_, static_cast<int>(kServerResolutionDelay.count()));
  if (auth.enabled()) {
    // The library keeps the credential with the session and sends it ahead of any request,
    // at the first connection and again at every reconnection; the server answers it once
    // (OnAuthDone). The session outlives every callback: its destructor joins the
    // library's threads.
    int rc = zoo_add_auth(s->zh_, auth.scheme.c_str(), auth.credential.data(), static_cast<int>(auth.credential.size()),
                          &ZkSession::OnAuthDone, s.get());
    // Returning drops the only reference, and the destructor closes the handle opened above.
    if (rc != ZOK) return LibraryError(rc);
  }
  return s;
}

// Only a refusal is reported; other results, success included, need no action here.
void ZkSession::OnAuthDone(int rc, const void* data) {
  if (rc == ZAUTHFAILED) static_cast<ZkSession*>(const_cast<void*>(data))->ReportAuthRefused();
}

void ZkSession::ReportAuthRefused() {
  // One refusal can arrive both here from OnAuthDone and from OnSessionEvent; the atomic exchange
  // lets only the first caller log it.
  if (auth_refused_.exchange(true)) return;
  // Names the credential's file, never its content.
  ERRORF(
      "[ZkConn] ZooKeeper refused the credential of zk.auth (session over %s): the session ends, the next read "
      "opens a new one",
      hosts_);
}

ZkSession::~ZkSession() {
  // The handle is null when zookeeper_init failed in Start; there is nothing to close then and no
  // watch was ever set.
  if (!zh_) return;
  // Read before the close, because the handle cannot be asked afterwards.
  std::string server = CurrentServer();
  // Joins the library's threads: no callback runs after this.
  zookeeper_close(zh_);
  zh_ = nullptr;
  std::map<uint64_t, std::shared_ptr<ZkWatch>> pending;
  {
    std::lock_guard lk(mu_);
    pending.swap(watches_);
  }
  // The watches are shared with their holders and may outlive the session; firing them here
  // releases threads blocked in ZkWatch::Wait, which would otherwise never return.
  for (auto& [id, w] : pending) w->Fire(ZkEvent{"EventNotWatching", ZkState::kDisconnected, "", kClosing, server});
}

int ZkSession::LibraryState() const { return zoo_state(zh_); }

ZkState ZkSession::State() const { return ZkStateFromLibrary(LibraryState()); }

uint64_t ZkSession::Events() {
  std::lock_guard lk(mu_);
  return events_;
}

void ZkSession::WaitForEvent(Duration d, uint64_t seen) {
  std::unique_lock lk(mu_);
  // Compares with the count the caller took earlier instead of waiting for a new signal: if an
  // event came after Events() returned 4, the count is already 5 and the wait ends at once.
  cv_.wait_for(lk, d, [&] { return events_ != seen; });
}

// Samples the state about every 5 ms and gives up its claim at the first state past the handshake,
// so a hold of 500 ms means up to roughly 100 samples. The state is checked before the clock, so
// even a hold of zero takes one sample. An expired or refused session also yields false, since it
// is no longer trying servers.
bool ZkSession::KeepsFailing(Duration hold) const {
  auto end = std::chrono::steady_clock::now() + hold;
  while (true) {
    int st = LibraryState();
    // Between servers the state is disconnected or connecting; a server that took the
    // connection shows as associating (handshake) or connected.
    if (st != 0 && st != ZOO_CONNECTING_STATE && st != ZOO_NOTCONNECTED_STATE) return false;
    if (std::chrono::steady_clock::now() >= end) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ZkSession::CurrentServer() const {
  // Not zoo_get_current_server: it formats into a buffer the library's own threads write
  // too.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // No connected server gives an empty string, which callers put into the event as it is.
  if (!zookeeper_get_connected_host(zh_, reinterpret_cast<sockaddr*>(&ss), &len)) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return "";
}

int64_t ZkSession::SessionId() const {
  const clientid_t* id = zoo_client_id(zh_);
  return id ? id->client_id : 0;
}

void ZkSession::OnSessionEvent(_zhandle* zh, int type, int state, const char*, void*) {
  auto* self = static_cast<ZkSession*>(const_cast<void*>(zoo_get_context(zh)));
  // Only session notifications count as events; the session pointer comes from the handle's
  // context, set in Start.
  if (!self || type != ZOO_SESSION_EVENT) return;
  if (state == ZOO_EXPIRED_SESSION_STATE) self->FireAll(kSessionExpired, ZkState::kExpired);
  if (state == ZOO_AUTH_FAILED_STATE) {
    self->ReportAuthRefused();
    self->FireAll(kAuthFailed, ZkState::kAuthFailed);
  }
  // Taken only now because FireAll locks mu_ itself and std::mutex is not recursive. Every session
  // notification raises the count, connecting and losing the connection included, and so wakes
  // initZkConn to look at the state again.
  std::lock_guard lk(self->mu_);
  ++self->events_;
  self->cv_.notify_all();
}

void ZkSession::OnWatchEvent(_zhandle* zh, int type, int state, const char* path, void* ctx) {
  auto* self = static_cast<ZkSession*>(const_cast<void*>(zoo_get_context(zh)));
  if (!self) return;
  // Turns the context back into the id that ChildrenW packed into the pointer; it is never
  // dereferenced.
  uint64_t id = reinterpret_cast<uintptr_t>(ctx);
  if (type == ZOO_SESSION_EVENT) {
    // Connection loss and reconnection keep the watch; only the session's end fires it.
    if (state == ZOO_EXPIRED_SESSION_STATE) {
      // OnSessionEvent can handle the same expiry through FireAll. Whichever takes the watch out
      // of the map first decides the event, and FireAll's carries no path.
      self->FireWatch(
          id, ZkEvent{"EventNotWatching", ZkState::kExpired, path ? path : "", kSessionExpired, self->CurrentServer()});
    } else if (state == ZOO_AUTH_FAILED_STATE) {
      self->FireWatch(
          id, ZkEvent{"EventNotWatching", ZkState::kAuthFailed, path ? path : "", kAuthFailed, self->CurrentServer()});
    }
    return;
  }
  // An empty err marks a real change of the node; a removed watch says nothing about the node and
  // so carries an error.
  std::string err = type == ZOO_NOTWATCHING_EVENT ? "zk: watch removed" : "";
  self->FireWatch(
      id, ZkEvent{EventTypeName(type), ZkStateFromLibrary(state), path ? path : "", err, self->CurrentServer()});
}

// Removing the entry under the lock, before firing, gives the watch to one caller only. Fire runs
// outside mu_ because it may call the holder's callback, which could use this session and need the
// same lock.
void ZkSession::FireWatch(uint64_t id, ZkEvent e) {
  std::shared_ptr<ZkWatch> w;
  {
    std::lock_guard lk(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    w = std::move(it->second);
    watches_.erase(it);
  }
  w->Fire(std::move(e));
}

void ZkSession::FireAll(const std::string& err, ZkState state) {
  std::map<uint64_t, std::shared_ptr<ZkWatch>> pending;
  {
    std::lock_guard lk(mu_);
    // The swap empties the map in one step, so a notification that arrives later for one of these
    // ids finds nothing to fire.
    pending.swap(watches_);
  }
  std::string server = pending.empty() ? "" : CurrentServer();
  for (auto& [id, w] : pending) w->Fire(ZkEvent{"EventNotWatching", state, "", err, server});
}

absl::StatusOr<std::string> ZkSession::Get(const std::string& path) const {
  std::string buf(1024, '\0');
  // The data may grow between the size check and the read: ask again with the new size.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The library takes the buffer's size in len and overwrites it with the number of bytes read,
    // so it is set anew for each attempt.
    int len = static_cast<int>(buf.size());
    struct Stat stat {};
    int rc = zoo_get(zh_, path.c_str(), 0, buf.data(), &len, &stat);
    if (rc != ZOK) return LibraryError(rc);
    // dataLength is the node's full size even when the copy was cut short. A node of 3000 bytes
    // does not fit the first 1024, so the buffer grows to 3000 and the second read returns it,
    // unless the node has grown again meanwhile.
    if (stat.dataLength <= static_cast<int>(buf.size())) {
      // The library reports a length of -1 for a node without data; that becomes an empty string.
      buf.resize(len < 0 ? 0 : static_cast<size_t>(len));
      return buf;
    }
    buf.assign(static_cast<size_t>(stat.dataLength), '\0');
  }
  return absl::UnavailableError("node data keeps changing");
}

namespace {
// Takes over the vector the library allocated: the names are copied before it is freed, and the
// caller must not use it afterwards.
std::vector<std::string> TakeStrings(String_vector& v) {
  std::vector<std::string> out;
  out.reserve(v.count > 0 ? static_cast<size_t>(v.count) : 0);
  for (int i = 0; i < v.count; ++i) out.emplace_back(v.data[i]);
  deallocate_String_vector(&v);
  return out;
}
}  // namespace

absl::StatusOr<std::vector<std::string>> ZkSession::Children(const std::string& path) const {
  String_vector v{};
  int rc = zoo_get_children(zh_, path.c_str(), 0, &v);
  if (rc != ZOK) return LibraryError(rc);
  return TakeStrings(v);
}

absl::StatusOr<std::string> ZkSession::GetWithin(const std::string& path, Duration limit,
                                                 const char* timeout_text) const {
  // The slot has two owners: this call, and a SlotRef on the heap that travels through the
  // library's void pointer. Whichever finishes last frees it, so a completion after the time limit
  // still writes to live memory.
  auto slot = std::make_shared<ResultSlot<std::string>>();
  auto* ref = new SlotRef<std::string>(slot);  // freed by the completion
  int rc = zoo_aget(
      zh_, path.c_str(), 0,
      [](int rc, const char* value, int len, const struct Stat*, const void* data) {
        // Takes back the heap reference, so both ways out of the completion free it.
        std::unique_ptr<SlotRef<std::string>> r(static_cast<SlotRef<std::string>*>(const_cast<void*>(data)));
        if (rc != ZOK) return (*r)->Put(LibraryError(rc));
        (*r)->Put(std::string(value ? value : "", value && len > 0 ? static_cast<size_t>(len) : 0));
      },
      ref);
  // A request that was refused at once never reaches its completion, so the reference is freed
  // here. After ZOK it belongs to the completion and must not be touched.
  if (rc != ZOK) {
    delete ref;
    return LibraryError(rc);
  }
  return slot->Wait(limit, timeout_text);
}

absl::StatusOr<std::vector<std::string>> ZkSession::ChildrenWithin(const std::string& path, Duration limit,
                                                                   const char* timeout_text) const {
  using Names = std::vector<std::string>;
  auto slot = std::make_shared<ResultSlot<Names>>();
  auto* ref = new SlotRef<Names>(slot);  // freed by the completion
  int rc = zoo_aget_children(
      zh_, path.c_str(), 0,
      [](int rc, const struct String_vector* strings, const void* data) {
        std::unique_ptr<SlotRef<Names>> r(static_cast<SlotRef<Names>*>(const_cast<void*>(data)));
        if (rc != ZOK) return (*r)->Put(LibraryError(rc));
        Names out;
        if (strings) {
          // The vector belongs to the library and is freed after the completion returns, so the
          // names are copied.
          for (int i = 0; i < strings->count; ++i) out.emplace_back(strings->data[i]);
        }
        (*r)->Put(std::move(out));
      },
      ref);
  if (rc != ZOK) {
    delete ref;
    return LibraryError(rc);
  }
  return slot->Wait(limit, timeout_text);
}

absl::StatusOr<std::vector<std::string>> ZkSession::ChildrenW(const std::string& path,
                                                              std::shared_ptr<ZkWatch>* watch) {
  auto w = std::make_shared<ZkWatch>();
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    // Counting starts at 1 and an id is never used again within the session, so an old
    // notification cannot reach a newer watch.
    id = ++next_watch_;
    // Registered before the request goes out: a change may be notified on the library's thread
    // before the call below returns, and FireWatch would then find no watch and lose the event.
    watches_[id] = w;
  }
  // The watch context is an id, not a pointer: a late notification for a watch that is
  // gone finds nothing.
  String_vector v{};
  int rc = zoo_wget_children(zh_, path.c_str(), &ZkSession::OnWatchEvent,
                             reinterpret_cast<void*>(static_cast<uintptr_t>(id)), &v);
  if (rc != ZOK) {
    std::lock_guard lk(mu_);
    // A failed read sets no watch and leaves the caller's pointer unchanged. Erasing is harmless
    // if FireAll has already taken the entry.
    watches_.erase(id);
    return LibraryError(rc);
  }
  *watch = std::move(w);
  return TakeStrings(v);
}

// ---- shared sessions ----

absl::StatusOr<std::shared_ptr<ZkSession>> ZkConn::Usable() const {
  if (!conn) return absl::FailedPreconditionError("get connstr fail, conn is Invalid");
  // Only the disconnected state leads to a replacement; in any other state the read goes to this
  // session and its error goes to the caller.
  if (conn->State() != ZkState::kDisconnected) return conn;
  if (!pool) return absl::FailedPreconditionError("get connstr fail, conn is Invalid");
  // A ZkConn does not carry its connection string, so the pool looks it up by the session pointer.
  // The session found this way serves the current read; this ZkConn itself keeps the one it has.
  auto connstr = pool->getConnstrByConn(*this);
  if (!connstr.ok()) return connstr.status();
  auto fresh = pool->GetZkInstance(*connstr);
  if (!fresh.ok()) return fresh.status();
  return fresh->conn;
}

absl::StatusOr<std::string> ZkConn::GetNode(const std::string& path) const {
  // Checked before Usable, so an empty path never causes a session to be opened.
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  auto s = Usable();
  if (!s.ok()) return s.status();
  return (*s)->Get(path);
}

absl::StatusOr<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) const {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  auto s = Usable();
  if (!s.ok()) return s.status();
  return (*s)->Children(path);
}

absl::StatusOr<std::string> ZkConn::GetNodeWithTimeout(const std::string& path, Duration timeout) const {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  auto s = Usable();
  if (!s.ok()) return s.status();
  // The limit covers the wait for the answer only; if Usable has to open a new session first, that
  // time comes on top.
  return (*s)->GetWithin(path, timeout, "ZK GetNode timeout");
}

absl::StatusOr<std::vector<std::string>> ZkConn::ListChildrenWithTimeout(const std::string& path,
                                                                         Duration timeout) const {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  auto s = Usable();
  if (!s.ok()) return s.status();
  return (*s)->ChildrenWithin(path, timeout, "ZK ListChildren timeout");
}

absl::StatusOr<std::vector<std::string>> ZkConn::ChildrenW(const std::string& path,
                                                           std::shared_ptr<ZkWatch>* watch) const {
  // Does not go through Usable: the watch lives and ends with the session it is set on, so it is
  // set on the very session this ZkConn holds.
  if (!conn) return absl::FailedPreconditionError("get connstr fail, conn is Invalid");
  return conn->ChildrenW(path, watch);
}

absl::StatusOr<ZkConn> ZkConnPool::GetZkInstance(const std::string& connstr) {
  std::shared_ptr<ZkSession> s;
  {
    std::lock_guard lk(ZkConnPoolMu);
    // The lock covers only the map lookup, not the opening of a session, so a slow server does not
    // hold up callers with other connection strings. Two callers that find no usable session may
    // each open one; the pool keeps the one stored last, and the other lives as long as its
    // holder.
    auto it = ZkConnPool_.find(connstr);
    if (it != ZkConnPool_.end()) s = it->second;
  }
  if (s) {
    // Connecting counts as usable, so a session that is just reconnecting is shared and not
    // replaced.
    ZkState st = s->State();
    // A session whose credential was refused is as dead as an expired one: the library
    // ends it for good.
    if (st != ZkState::kDisconnected && st != ZkState::kExpired && st != ZkState::kAuthFailed &&
        st != ZkState::kUnknown && st != ZkState::kUnnamed) {
      return ZkConn(std::move(s), this);
    }
  }
  return initZkConn(connstr);
}

absl::StatusOr<ZkConn> ZkConnPool::initZkConn(const std::string& connstr) {
  if (connstr.empty()) {
    ERRORF("connect zk server failed:connection string is empty");
    return absl::InvalidArgumentError("connection string is empty");
  }
  const std::string servers = ServerList(connstr);
  // Only the library sees the list with default ports; the pool's key stays the string as given,
  // so "a" and "a:2181" have separate sessions.
  auto started = ZkSession::Start(ZkHosts(connstr), options_.session_timeout, options_.auth);
  if (!started.ok()) {
    ERRORF("connect zk server[\"%s\"] failed:%s", servers, ErrorText(started.status()));
    return started.status();
  }
  std::shared_ptr<ZkSession> s = std::move(*started);
  // A session that does not come up is closed here: the library would otherwise keep
  // retrying in the background for the life of the process.
  for (int connecting = 0;;) {
    // Read before the state: a change between the two lines makes the count differ from seen, and
    // WaitForEvent below returns at once instead of sleeping through it.
    uint64_t seen = s->Events();
    ZkState st = s->State();
    switch (st) {
      case ZkState::kConnected:
      case ZkState::kHasSession: {
        std::shared_ptr<ZkSession> replaced;
        {
          std::lock_guard lk(ZkConnPoolMu);
          // Stores the new session and takes out the old one in one step under the lock; for a new
          // key the old one is null.
          replaced = std::exchange(ZkConnPool_[connstr], s);
        }
        // `replaced` is closed here, outside the lock, once no reader holds it.
        return ZkConn(std::move(s), this);
      }
      case ZkState::kDisconnected:
        // When this is false, the client was only between two servers or has got further since;
        // the check then counts as one that found it connecting.
        if (s->KeepsFailing(options_.disconnected_hold)) {
          ERRORF("connect zk server:[\"%s\"] failed:%s", servers, "");
          return absl::UnavailableError(fmt::format("connect zk server[\"{}\"] failed", servers));
        }
        [[fallthrough]];
      case ZkState::kConnecting:
        // With the default limit of 10, checks 1 to 9 each wait up to a second and the tenth gives
        // up, about 9 seconds plus any time spent in KeepsFailing. An event ends a pause early but
        // the check still counts, so many events shorten the attempt.
        if (++connecting >= options_.connecting_limit) {
          ERRORF("connect zk server:[\"%s\"] timeout 10s", servers);
          return absl::DeadlineExceededError(fmt::format("connect zk server[\"{}\"] timeout 10s", servers));
        }
        s->WaitForEvent(options_.connecting_pause, seen);
        break;
      // Expired, refused and unnamed states end the attempt without a retry. So does a read-only
      // connection, which Start does not ask for, as it passes no flags to zookeeper_init.
      default: {
        std::string msg = fmt::format("connect zk server:[\"{}\"] failed, state [\"{}\"]", servers, ZkStateName(st));
        ERRORF("%s", msg);
        return absl::UnavailableError(msg);
      }
    }
  }
}

// Compares session pointers, so a session that has been replaced in the pool is no longer found,
// nor is a ZkConn without a session.
absl::StatusOr<std::string> ZkConnPool::getConnstrByConn(const ZkConn& c) const {
  std::lock_guard lk(ZkConnPoolMu);
  for (const auto& [connstr, s] : ZkConnPool_)
    if (c.conn && s == c.conn) return connstr;
  return absl::NotFoundError("get connstr fail, conn is Invalid");
}

}  // namespace vigil
