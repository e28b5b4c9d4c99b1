#include "http/event_listener.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/handler_pool.h"
#include "http/json_reply.h"
#include "util/task_group.h"

namespace vigil {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the polling thread looks for connections past their deadlines: the deadlines
// hold to this much.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// After a body passed its bound mid-stream and the 413 went out, what the client may still
// send while it notices, before the connection is dropped (a close with unread data resets
// the connection, and a client still sending might lose the reply to the reset).
constexpr size_t kDrainBytes = 1u << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);
// libmicrohttpd counts connections it has not yet closed after this listener shut them
// down; its own bound (a backstop) leaves room for those.
constexpr int kClosingSlack = 64;
// What a body with a Content-Length reserves before its bytes arrive.
constexpr size_t kFirstReserve = 64u << 10;
// The most memory a connection's pool (head, read buffer) may take.
constexpr size_t kMaxPool = 1u << 20;

// What a connection is doing, for its deadline and for the choice of the connection that
// gives way when a bound on connections is reached.
enum class Phase {
  kHead,     // waiting for, or receiving, the head of a request: no request in progress
  kBody,     // receiving a body
  kHandler,  // set aside while a handler runs
  kReply,    // sending a reply
  kDrain,    // refused mid-body; taking in what the client still sends for a moment
};

struct Exchange;

struct Conn {
  MHD_Connection* mhd = nullptr;
  int fd = -1;
  std::string address_key;  // the client address alone, for the per-address bound
  std::string remote_addr, local_addr;
  int remote_port = -1, local_port = -1;
  Phase phase = Phase::kHead;
  SteadyClock::time_point since;  // when the phase began
  bool closing = false;           // shut down here; libmicrohttpd closes it at its next turn
  bool suspended = false;         // set aside while its handler runs
  std::unique_ptr<Exchange> exchange;
  std::list<Conn*>::iterator pos;  // in State::conns
};

// One request: from its request line to the end of its reply.
struct Exchange {
  Conn* conn = nullptr;
  httplib::Request req;
  httplib::Response res;
  bool started = false;     // the head has been taken in
  bool dispatched = false;  // handed to a handler thread
  bool answered = false;    // the handler has returned; read after libmicrohttpd resumed the connection
  size_t drain_left = 0;
  size_t length = 0;  // from Content-Length; 0 for a chunked body
};

std::string NumericHost(const sockaddr* sa, int* port) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    *port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    *port = ntohs(in6->sin6_port);
  }
  return buf;
}

// The address bytes alone; an IPv4-mapped IPv6 address counts as its IPv4 address.
std::string AddressKey(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      return std::string(reinterpret_cast<const char*>(&in6->sin6_addr) + 12, 4);
    }
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  }
  return {};
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

struct EventListener::State {
  State(std::string n, HttpLimits l, HttpHandler h)
      : name(std::move(n)),
        limits(l),
        handler(std::move(h)),
        pool(name, limits.worker_threads, std::chrono::seconds(std::max(1, limits.worker_idle_seconds))) {}

  // --- set before serving, then read-only -------------------------------------------
  const std::string name;
  const HttpLimits limits;
  const HttpHandler handler;
  MHD_Daemon* daemon = nullptr;
  int port = 0;
  int wake_fd = -1;  // eventfd: a stop request or a resumed connection

  // --- shared with other threads ----------------------------------------------------
  HandlerPool pool;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> fail_requested{false};  // FailForTest
  std::mutex mu;
  std::condition_variable served_cv;
  bool serving = false;  // guarded by mu: Serve is running
  bool served = false;   // guarded by mu: Serve has run (it runs once)

  // --- the polling thread's own -----------------------------------------------------
  std::list<Conn*> conns;  // oldest first
  int live = 0;            // connections not closing
  std::unordered_map<std::string, int> live_by_address;

  void Wake() const {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;  // a full counter wakes the loop as well
  }

  // --- connection bookkeeping (polling thread) --------------------------------------
  void CloseConn(Conn* c) {
    if (c->closing) return;
    c->closing = true;
    --live;
    if (--live_by_address[c->address_key] == 0) live_by_address.erase(c->address_key);
    // libmicrohttpd reads the end of the stream at its next turn and closes the
    // connection; the socket stays open until then, so the descriptor is still ours.
    ::shutdown(c->fd, SHUT_RDWR);
  }

  // The connection that has been without a request in progress the longest, other than
  // `c`, among those of c's address (or all).
  Conn* LongestIdle(const Conn* c, bool same_address) {
    Conn* found = nullptr;
    for (Conn* o : conns) {
      if (o == c || o->closing || o->phase != Phase::kHead) continue;
      if (same_address && o->address_key != c->address_key) continue;
      if (!found || o->since < found->since) found = o;
    }
    return found;
  }

  // A new connection beyond a bound takes the place of the longest idle one; when every
  // connection is busy with a request, the new one is closed.
  void Admit(Conn* c) {
    const bool over_total = live >= limits.max_connections;
    const bool over_address = live_by_address[c->address_key] >= limits.max_connections_per_address;
    ++live;
    ++live_by_address[c->address_key];
    if (!over_total && !over_address) return;
    Conn* victim = LongestIdle(c, over_address);
    CloseConn(victim ? victim : c);
  }

  void SetPhase(Conn* c, Phase p) {
    c->phase = p;
    c->since = SteadyClock::now();
  }

  void Sweep() {
    const auto now = SteadyClock::now();
    for (Conn* c : conns) {
      if (c->closing) continue;
      SteadyClock::duration limit;
      switch (c->phase) {
        case Phase::kHead:
          limit = std::chrono::seconds(limits.head_timeout_seconds);
          break;
        case Phase::kBody:
          limit = std::chrono::seconds(limits.body_timeout_seconds);
          break;
        case Phase::kDrain:
          limit = kDrainTime;
          break;
        default:
          continue;  // a handler's time is its own; a stalled reader meets the idle timeout
      }
      if (now - c->since >= limit) CloseConn(c);
    }
  }

  // --- libmicrohttpd callbacks (polling thread) ---------------------------------------
  static void OnConnection(void* cls, MHD_Connection* mhd, void** socket_context, MHD_ConnectionNotificationCode code) {
    auto* s = static_cast<State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* c = new Conn();
      c->mhd = mhd;
      c->fd = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
      const sockaddr* peer = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS)->client_addr;
      c->remote_addr = NumericHost(peer, &c->remote_port);
      c->address_key = AddressKey(peer);
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (::getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        c->local_addr = NumericHost(reinterpret_cast<sockaddr*>(&local), &c->local_port);
      }
      c->since = SteadyClock::now();
      s->conns.push_back(c);
      c->pos = std::prev(s->conns.end());
      *socket_context = c;
      s->Admit(c);
      return;
    }
    auto* c = static_cast<Conn*>(*socket_context);
    if (!c) return;
    if (!c->closing) {
      --s->live;
      if (--s->live_by_address[c->address_key] == 0) s->live_by_address.erase(c->address_key);
    }
    s->conns.erase(c->pos);
    delete c;
    *socket_context = nullptr;
  }

  static Conn* ConnOf(MHD_Connection* mhd) {
    return static_cast<Conn*>(MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context);
  }

  // Called once per request, when its request line is in: the raw target.
  static void* OnRequestLine(void*, const char* uri, MHD_Connection* mhd) {
    Conn* c = ConnOf(mhd);
    c->exchange = std::make_unique<Exchange>();
    c->exchange->conn = c;
    c->exchange->req.target = uri ? uri : "";
    return c->exchange.get();
  }

  static void OnCompleted(void* cls, MHD_Connection* mhd, void** con_cls, MHD_RequestTerminationCode code) {
    auto* s = static_cast<State*>(cls);
    auto* ex = static_cast<Exchange*>(*con_cls);
    *con_cls = nullptr;
    if (!ex) return;
    Conn* c = ex->conn;
    if (c->exchange.get() == ex) c->exchange.reset();
    s->SetPhase(c, Phase::kHead);
    // Between requests the shorter keep-alive time applies (the connection may be about to
    // close as well; the setting is harmless then).
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
      MHD_set_connection_option(mhd, MHD_CONNECTION_OPTION_TIMEOUT, s->KeepAliveSeconds());
    }
  }

  unsigned int KeepAliveSeconds() const {
    return static_cast<unsigned int>(std::max(1, std::min(limits.keep_alive_seconds, limits.idle_timeout_seconds)));
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* mhd, const char* url, const char* method, const char* version,
                              const char* upload_data, size_t* upload_size, void** con_cls) {
    auto* s = static_cast<State*>(cls);
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (!ex) return MHD_NO;  // every request line makes one
    if (!ex->started) {
      ex->started = true;
      return s->Begin(mhd, ex, url, method, version);
    }
    if (*upload_size != 0) return s->TakeBody(ex, upload_data, upload_size);
    if (ex->conn->phase == Phase::kDrain) return MHD_NO;  // the refusal went out already
    if (ex->answered) {
      ex->conn->suspended = false;
      return s->QueueReply(mhd, ex);
    }
    if (!ex->dispatched) {
      ex->dispatched = true;
      s->SetPhase(ex->conn, Phase::kHandler);
      ex->conn->suspended = true;
      MHD_suspend_connection(mhd);
      s->pool.Submit([s, ex] { s->RunHandler(ex); });
    }
    return MHD_YES;
  }

  // --- requests (polling thread) ------------------------------------------------------
  MHD_Result Begin(MHD_Connection* mhd, Exchange* ex, const char* url, const char* method, const char* version) {
    Conn* c = ex->conn;
    SetPhase(c, Phase::kBody);
    MHD_set_connection_option(mhd, MHD_CONNECTION_OPTION_TIMEOUT,
                              static_cast<unsigned int>(std::max(1, limits.idle_timeout_seconds)));
    httplib::Request& req = ex->req;
    req.method = method;
    req.path = url;
    req.version = version;
    req.remote_addr = c->remote_addr;
    req.remote_port = c->remote_port;
    req.local_addr = c->local_addr;
    req.local_port = c->local_port;
    MHD_get_connection_values_n(
        mhd, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* k, size_t klen, const char* v, size_t vlen) {
          static_cast<httplib::Request*>(cls)->headers.emplace(std::string(k, klen), v ? std::string(v, vlen) : "");
          return MHD_YES;
        },
        &req);
    MHD_get_connection_values_n(
        mhd, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* k, size_t klen, const char* v, size_t vlen) {
          static_cast<httplib::Request*>(cls)->params.emplace(std::string(k, klen), v ? std::string(v, vlen) : "");
          return MHD_YES;
        },
        &req);

    // Framing first: a request whose end cannot be told is answered and the connection
    // closed, since whatever follows it cannot be trusted to be a request.
    const size_t lengths = req.get_header_value_count("Content-Length");
    const size_t encodings = req.get_header_value_count("Transfer-Encoding");
    uint64_t length = 0;
    for (size_t i = 0; i < lengths; ++i) {
      const std::string v = req.get_header_value("Content-Length", i);
      if (!AllDigits(v)) return QueueError(mhd, ex, 400, "invalid Content-Length\n");
      if (v != req.get_header_value("Content-Length", 0)) {
        return QueueError(mhd, ex, 400, "conflicting Content-Length headers\n");
      }
    }
    if (lengths > 0 && encodings > 0) {
      return QueueError(mhd, ex, 400, "Content-Length and Transfer-Encoding together\n");
    }
    if (encodings > 1 || (encodings == 1 && !EqualsIgnoreCase(req.get_header_value("Transfer-Encoding"), "chunked"))) {
      return QueueError(mhd, ex, 501, "only the chunked transfer coding is supported\n");
    }
    size_t head = req.target.size();
    for (const auto& [k, v] : req.headers) head += k.size() + v.size() + 4;
    if (head > limits.max_header_bytes) return QueueError(mhd, ex, 431, "request headers too large\n", false);
    if (lengths > 0) {
      const std::string v = req.get_header_value("Content-Length");
      // More digits than any allowed body has is too large, whatever the number.
      if (v.size() > 19 || (length = std::stoull(v)) > limits.max_body_bytes) {
        return QueueError(mhd, ex, 413, "request body too large\n");
      }
      // The body is reserved as it arrives, so a head that promises much and sends
      // nothing holds little.
      ex->length = static_cast<size_t>(length);
      req.body.reserve(std::min<size_t>(ex->length, kFirstReserve));
    }
    return MHD_YES;
  }

  MHD_Result TakeBody(Exchange* ex, const char* data, size_t* size) {
    Conn* c = ex->conn;
    const size_t n = *size;
    *size = 0;
    if (c->phase == Phase::kDrain) {
      if (n > ex->drain_left) return MHD_NO;
      ex->drain_left -= n;
      return MHD_YES;
    }
    std::string& body = ex->req.body;
    if (n > limits.max_body_bytes - body.size()) {
      RefuseMidBody(ex);
      return MHD_YES;
    }
    // Grows by doubling, never past the bound (or the announced length): the body is
    // counted as it streams in and never held beyond the bound.
    if (body.size() + n > body.capacity()) {
      const size_t cap = ex->length > 0 ? ex->length : limits.max_body_bytes;
      body.reserve(std::min(cap, std::max(body.size() + n, body.capacity() * 2)));
    }
    body.append(data, n);
    return MHD_YES;
  }

  // libmicrohttpd takes a reply only before the first byte of a body or after the last, so
  // a chunked body that passes the bound is answered here on the socket, the connection's
  // write side closed, and what the client sends while it notices is dropped.
  void RefuseMidBody(Exchange* ex) {
    static constexpr std::string_view kReply =
        "HTTP/1.1 413 Payload Too Large\r\n"
        "Connection: close\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 23\r\n"
        "\r\n"
        "request body too large\n";
    Conn* c = ex->conn;
    ssize_t sent = ::send(c->fd, kReply.data(), kReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;  // a socket that cannot take a short reply at once is a client to drop anyway
    ::shutdown(c->fd, SHUT_WR);
    std::string().swap(ex->req.body);
    ex->drain_left = kDrainBytes;
    SetPhase(c, Phase::kDrain);
  }

  MHD_Result QueueError(MHD_Connection* mhd, Exchange* ex, int status, const std::string& text, bool close = true) {
    ReplyText(ex->res, status, text);
    if (close) ex->res.set_header("Connection", "close");
    return QueueReply(mhd, ex);
  }

  MHD_Result QueueReply(MHD_Connection* mhd, Exchange* ex) {
    httplib::Response& res = ex->res;
    auto* body = new std::string(std::move(res.body));
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
    if (!r) {
      delete body;
      return MHD_NO;
    }
    for (const auto& [k, v] : res.headers) {
      // libmicrohttpd writes the framing of the reply itself.
      if (EqualsIgnoreCase(k, "Content-Length") || EqualsIgnoreCase(k, "Transfer-Encoding")) continue;
      MHD_add_response_header(r, k.c_str(), v.c_str());
    }
    const unsigned int status = res.status <= 0 ? 200 : static_cast<unsigned int>(res.status);
    MHD_Result ok = MHD_queue_response(mhd, status, r);
    MHD_destroy_response(r);
    SetPhase(ex->conn, Phase::kReply);
    return ok;
  }

  // --- handler threads ------------------------------------------------------------------
  // Runs the handler and puts the connection back into the loop. libmicrohttpd's resume
  // takes the lock that its polling thread takes before it hands the connection back to
  // OnRequest, so the reply written here is complete when OnRequest reads it. The resume
  // alone may not wake the loop (libmicrohttpd 0.9.75 can consume its own wake-up while
  // its poll is under way, and its timeout does not count pending resumes), so the loop
  // is woken here as well.
  void RunHandler(Exchange* ex) {
    try {
      handler(ex->req, ex->res);
    } catch (...) {
      // The handler's own layer reports faults; this one only keeps the listener alive.
      ex->res = httplib::Response();
      ex->res.status = 500;
    }
    ex->answered = true;
    MHD_resume_connection(ex->conn->mhd);
    Wake();
  }

  absl::Status Loop();
  void Teardown();
};

EventListener::EventListener(std::string name, HttpLimits limits, HttpHandler handler)
    : state_(std::make_unique<State>(std::move(name), limits, std::move(handler))) {
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

EventListener::~EventListener() {
  Stop();
  // Never served: nothing was accepted, but the daemon and its socket are still open.
  state_->Teardown();
  if (state_->wake_fd >= 0) ::close(state_->wake_fd);
}

int EventListener::port() const { return state_->port; }

int EventListener::HandlerThreads() const { return state_->pool.Threads(); }

absl::Status EventListener::Bind(const std::string& host, int port) {
  State& s = *state_;
  if (s.daemon) return absl::FailedPreconditionError("already bound");
  if (s.wake_fd < 0) return absl::InternalError(std::string("eventfd: ") + std::strerror(errno));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return absl::InvalidArgumentError("listen tcp " + host + ":" + service + ": " + ::gai_strerror(rc));
  }
  int fd = -1;
  std::string err;
  for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      err = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return absl::UnavailableError("listen tcp " + host + ":" + service + ": " + err);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  NumericHost(reinterpret_cast<sockaddr*>(&bound), &s.port);

  const HttpLimits& l = s.limits;
  // The pool of a connection holds its request head (and the read buffer of its body);
  // a head past max_header_bytes is refused by this listener (431), one past the pool by
  // libmicrohttpd itself (431 as well). libmicrohttpd zeroes the whole pool for every
  // request on a kept-alive connection, so the pool stays near the header bound and
  // never above kMaxPool, whatever the bound says.
  const size_t pool = std::clamp<size_t>(l.max_header_bytes + (8u << 10), 32u << 10, kMaxPool);
  s.daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &State::OnRequest, &s, MHD_OPTION_LISTEN_SOCKET,
      fd, MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(l.max_connections + kClosingSlack),
      MHD_OPTION_CONNECTION_TIMEOUT, s.KeepAliveSeconds(), MHD_OPTION_CONNECTION_MEMORY_LIMIT, pool,
      MHD_OPTION_NOTIFY_CONNECTION, &State::OnConnection, &s, MHD_OPTION_NOTIFY_COMPLETED, &State::OnCompleted, &s,
      MHD_OPTION_URI_LOG_CALLBACK, &State::OnRequestLine, &s, MHD_OPTION_END);
  if (!s.daemon) {
    ::close(fd);
    s.port = 0;
    return absl::InternalError("listen tcp " + host + ":" + service + ": cannot start the HTTP daemon");
  }
  return absl::OkStatus();
}

absl::Status EventListener::State::Loop() {
  const int mhd_fd = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return absl::InternalError(std::string("epoll_create1: ") + std::strerror(errno));
  for (int fd : {mhd_fd, wake_fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      absl::Status st = absl::InternalError(std::string("epoll_ctl: ") + std::strerror(errno));
      ::close(ep);
      return st;
    }
  }
  absl::Status st;
  auto next_sweep = SteadyClock::now() + kSweepEvery;
  while (!stop_requested.load()) {
    int timeout = -1;
    MHD_UNSIGNED_LONG_LONG mhd_timeout = 0;
    if (MHD_get_timeout(daemon, &mhd_timeout) == MHD_YES) {
      timeout = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(mhd_timeout, INT_MAX));
    }
    if (!conns.empty()) {
      auto to_sweep = std::chrono::ceil<std::chrono::milliseconds>(next_sweep - SteadyClock::now()).count();
      int until_sweep = static_cast<int>(std::max<int64_t>(0, to_sweep));
      timeout = timeout < 0 ? until_sweep : std::min(timeout, until_sweep);
    }
    epoll_event events[2];
    int n = ::epoll_wait(ep, events, 2, timeout);
    if (n < 0 && errno != EINTR) {
      st = absl::InternalError(std::string("epoll_wait: ") + std::strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_fd) {
        uint64_t count;
        ssize_t r = ::read(wake_fd, &count, sizeof count);
        (void)r;
      }
    }
    if (fail_requested.load() || MHD_run(daemon) != MHD_YES) {
      st = absl::InternalError("the HTTP daemon stopped");
      break;
    }
    if (SteadyClock::now() >= next_sweep) {
      Sweep();
      next_sweep = SteadyClock::now() + kSweepEvery;
    }
  }
  ::close(ep);
  return st;
}

void EventListener::State::Teardown() {
  if (!daemon) return;
  // Handlers still running finish first (and resume their connections); jobs not started
  // are dropped, and their connections are resumed here: libmicrohttpd closes only
  // connections that are not set aside.
  pool.Shutdown();
  for (Conn* c : conns) {
    if (c->suspended && !(c->exchange && c->exchange->answered)) MHD_resume_connection(c->mhd);
    c->suspended = false;
  }
  MHD_stop_daemon(daemon);  // closes every connection and the listening socket
  daemon = nullptr;
}

absl::Status EventListener::Serve() {
  State& s = *state_;
  bool run = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.served) return absl::FailedPreconditionError("served already");
    if (!s.daemon) return absl::FailedPreconditionError("not bound");
    s.served = true;
    s.serving = !s.stop_requested.load();
    run = s.serving;
  }
  if (!run) {
    s.Teardown();
    return absl::OkStatus();
  }
  SetThreadName(s.name);
  absl::Status st = s.Loop();
  s.Teardown();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.serving = false;
  }
  s.served_cv.notify_all();
  return st;
}

void EventListener::FailForTest() {
  State& s = *state_;
  s.fail_requested.store(true);
  if (s.wake_fd >= 0) s.Wake();
}

void EventListener::Stop() {
  State& s = *state_;
  s.stop_requested.store(true);
  if (s.wake_fd >= 0) s.Wake();
  std::unique_lock<std::mutex> lock(s.mu);
  s.served_cv.wait(lock, [&s] { return !s.serving; });
}

}  // namespace vigil
