/*
 * Learns an address for this host and publishes it through SetLearnedIp. InitLocalIp calls
 * learnLocalIp, which asks getSSHAddr first: the sshd_config text goes through sshListenAddr,
 * where checkAddr admits private IPv4 addresses. Failing that, the zk entries are dialled in turn,
 * with retries, and HostPart cuts the address out of the local end the dialer reports. This second
 * path does not apply checkAddr, so it may also give a public or an IPv6 address. An empty
 * optional means nothing was found; the reason for a failed dial travels as text in `err`.
 */
#include "config/local_ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "config/global_config.h"
#include "log/logger.h"
#include "log/std_logger.h"

namespace vigil {
namespace {

struct Ip {
  bool v4 = false;
  unsigned char b[16] = {};  // v4: the first four bytes
};

std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b) == 1) {
    ip.v4 = true;
    return ip;
  }
  unsigned char v6[16];
  if (inet_pton(AF_INET6, s.c_str(), v6) != 1) return std::nullopt;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, mapped, 12) == 0) {
    ip.v4 = true;
    std::memcpy(ip.b, v6 + 12, 4);
  } else {
    std::memcpy(ip.b, v6, 16);
  }
  return ip;
}

// The message is copied at once, since strerror may reuse its buffer on a later call.
std::string SysError(int e) { return std::strerror(e); }

// Go-style lower-case reason: "connection refused".
std::string Lower(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool SplitHostPort(const std::string& address, std::string& host, std::string& port, std::string& err) {
  if (address.empty()) {
    err = "dial tcp: missing address";
    return false;
  }
  if (address.front() == '[') {
    size_t close = address.find(']');
    // The colon must directly follow the bracket. In "[::1]:2181" the bracket is at 4, the colon
    // at 5, and the port starts at 6.
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      err = fmt::format("dial tcp: address {}: missing port in address", address);
      return false;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    err = fmt::format("dial tcp: address {}: missing port in address", address);
    return false;
  }
  // The first and last colon differ only when there are several, so an unbracketed "::1:2181" is
  // refused as ambiguous.
  if (address.find(':') != colon) {
    err = fmt::format("dial tcp: address {}: too many colons in address", address);
    return false;
  }
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return true;
}

// The port is stored in network byte order, hence ntohs. IPv6 gets brackets, which HostPart relies
// on to find where the address ends.
std::string FormatLocal(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
}

// The address part of a local address text. An IPv6 address keeps its colons: cutting at
// the first one would leave "[fe80".
std::string HostPart(const std::string& local) {
  // For "[fe80::1]:53422" the closing bracket is at 8, which leaves the seven characters
  // "fe80::1". Without a closing bracket the text is returned unchanged.
  if (!local.empty() && local.front() == '[') {
    size_t close = local.find(']');
    return close == std::string::npos ? local : local.substr(1, close - 1);
  }
  return local.substr(0, local.find(':'));
}

// Empty pieces are kept: "a,,b" gives three, and an empty text gives one empty piece, so the
// result is never empty.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

}  // namespace

bool DialLocalAddr(const std::string& address, Duration limit, std::string& local, std::string& err) {
  std::string host, port;
  if (!SplitHostPort(address, host, port, err)) return false;
  // One deadline covers all the addresses of the name, so a slow first address leaves less time
  // for the next.
  auto deadline = std::chrono::steady_clock::now() + limit;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":2181", is passed as null, which without AI_PASSIVE means the loopback
  // address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    err = fmt::format("dial tcp: lookup {}: {}", address, gai_strerror(rc));
    return false;
  }
  err.clear();
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and poll can keep to the deadline;
    // close-on-exec keeps the descriptor out of programs the process starts.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = fmt::format("dial tcp {}: socket: {}", address, Lower(SysError(errno)));
      continue;
    }
    int e = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      e = errno;
      if (e == EINPROGRESS) {
        // Assumed until poll reports an event: running out of time leaves ETIMEDOUT in place,
        // while an event lets SO_ERROR replace it, with 0 for a completed connection.
        e = ETIMEDOUT;
        while (true) {
          auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          pollfd p{fd, POLLOUT, 0};
          int n = ::poll(&p, 1, static_cast<int>(left.count()));
          // A signal interrupted the wait. The time left is computed again, so interruptions do
          // not extend the limit.
          if (n < 0 && errno == EINTR) continue;
          if (n > 0) {
            socklen_t len = sizeof e;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
          }
          break;
        }
      }
    }
    if (e == 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      ::close(fd);
      freeaddrinfo(res);
      local = FormatLocal(ss);
      return true;
    }
    ::close(fd);
    err = e == ETIMEDOUT ? fmt::format("dial tcp {}: i/o timeout", address)
                         : fmt::format("dial tcp {}: connect: {}", address, Lower(SysError(e)));
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  freeaddrinfo(res);
  if (err.empty()) err = fmt::format("dial tcp {}: no address", address);
  return false;
}

bool isPriviteIP(std::string_view address) {
  auto ip = ParseIp(address);
  if (!ip) return false;
  const unsigned char* b = ip->b;
  if (ip->v4) {
    if (b[0] == 127) return false;                            // loopback
    if (b[0] == 169 && b[1] == 254) return false;             // link-local unicast
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;  // link-local multicast
    return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
  }
  return false;  // IPv6 (loopback, link-local and the rest alike)
}

bool checkAddr(std::string_view text) {
  if (text.empty() || text == "0.0.0.0" || text == "::") return false;
  if (!ParseIp(text)) return false;
  return isPriviteIP(text);
}

std::optional<std::string> sshListenAddr(std::string_view content) {
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Moved on before the checks below, so that each `continue` goes to the next line; a last line
    // without a newline ends the loop.
    start = nl == std::string_view::npos ? content.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CRLF line end
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (line.size() <= 12 || !line.starts_with("ListenAddress")) continue;
    // Split at every single blank: exactly two fields, the second an address.
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.find(' ', blank + 1) != std::string_view::npos) continue;
    std::string_view addr = line.substr(blank + 1);
    if (checkAddr(addr)) return std::string(addr);
  }
  return std::nullopt;
}

std::optional<std::string> getSSHAddr(const std::string& root) {
  const std::string path = root + "/etc/ssh/sshd_config";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ERRORF("[config][getSSHAddr] read %s failed:%v\n", path, fmt::format("open {}: {}", path, SysError(errno)));
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    ERRORF("[config][getSSHAddr] read %s failed:%v\n", path, fmt::format("read {}: {}", path, SysError(errno)));
    return std::nullopt;
  }
  return sshListenAddr(ss.str());
}

std::optional<std::string> learnLocalIp(bool flag, const LocalIpEnv& env) {
  if (auto ssh = getSSHAddr(env.root)) {
    INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", *ssh);
    return ssh;
  }
  // The server list is copied from one record, so a reload during the retries does not change the
  // list being walked.
  ConfigPtr cfg = env.config->Current();
  const std::string zk = cfg ? cfg->zk : "";
  const Dialer dial = env.dial ? env.dial : Dialer(DialLocalAddr);
  auto sleep = [&](Duration d) {
    if (env.sleep) {
      env.sleep(d);
    } else {
      SystemClock().SleepFor(d, env.stop);
    }
  };
  for (const std::string& entry : SplitComma(zk)) {
    // With the defaults, ten pauses of 6 s make the 60 s named in the log line below; the time
    // spent dialling comes on top.
    for (int attempt = 0; attempt < 10; ++attempt) {
      // Checked before each dial, so a stop requested during a pause prevents the next attempt.
      if (env.stop.stop_requested()) return std::nullopt;
      std::string local, err;
      if (dial(entry, env.dial_limit, local, err)) {
        std::string ip = HostPart(local);
        if (flag) {
          STDLOG("[INFO][config][InitLocalIp] get local ip success:", ip);
        } else {
          INFO("[INFO][config][InitLocalIp] get local ip success:", ip);
        }
        return ip;
      }
      STDLOG("[ERROR][config][InitLocalIp] get local addr failed", err, "dial count:", attempt);
      sleep(env.retry_pause);
    }
    STDLOG("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=", entry);
  }
  STDLOG("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  return std::nullopt;
}

absl::Status InitLocalIp(bool flag, const LocalIpEnv& env) {
  std::optional<std::string> ip = learnLocalIp(flag, env);
  // A stop request ends here too, since learnLocalIp returns nothing in both cases.
  if (!ip) return absl::UnavailableError("get local addr failed from all zk in ZkList");
  env.config->SetLearnedIp(*ip);
  return absl::OkStatus();
}

}  // namespace vigil
