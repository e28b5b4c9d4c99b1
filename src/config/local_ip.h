#pragma once
// Learning the host's own address when the configuration does not give one: the private
// address the SSH daemon listens on, or else the local address of a TCP connection to a
// ZooKeeper server (the interface through which the host reaches ZooKeeper).
#include <absl/status/status.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/runtime_config.h"
#include "util/clock.h"

namespace vigil {

// Opens a TCP connection to `address` ("host:port", "[v6]:port") within `limit`, and on
// success puts the connection's local address ("10.1.2.3:53422", "[fe80::1]:53422") into
// `local` and closes it. On failure puts the reason into `err`.
using Dialer = std::function<bool(const std::string& address, Duration limit, std::string& local, std::string& err)>;
bool DialLocalAddr(const std::string& address, Duration limit, std::string& local, std::string& err);

struct LocalIpEnv {
  // Where the ZooKeeper servers are read and the learned address goes.
  RuntimeConfig* config = &ProcessConfig();
  // Prefix of "/etc/ssh/sshd_config"; empty for the host's own file.
  std::string root;
  Dialer dial = DialLocalAddr;
  std::function<void(Duration)> sleep;  // empty: really sleep, until `stop`
  std::stop_token stop;                 // ends the retries early
  Duration dial_limit = std::chrono::seconds(10);
  Duration retry_pause = std::chrono::seconds(6);
};

// True for a private IPv4 address (10/8, 172.16/12, 192.168/16), also when written in
// IPv6 form (::ffff:a.b.c.d); false for anything else, loopback and link-local included.
bool isPriviteIP(std::string_view address);
// True when `text` is exactly an IP address (no port, no prefix length), not 0.0.0.0 or
// ::, and private.
bool checkAddr(std::string_view text);
// The address of the first "ListenAddress <address>" line whose address passes checkAddr.
std::optional<std::string> sshListenAddr(std::string_view config_text);
// Reads <root>/etc/ssh/sshd_config; nothing when it is unreadable or names no private
// address.
std::optional<std::string> getSSHAddr(const std::string& root = "");

// The learning itself: the address found, or nothing when every ZooKeeper server failed
// or `env.stop` was requested.
// `flag` chooses where the success line of the ZooKeeper path goes: the standard logger
// (true, at start-up) or the file logger.
std::optional<std::string> learnLocalIp(bool flag, const LocalIpEnv& env);

// Learns the address and makes it the learned "ip" of `env.config`. An error when no
// ZooKeeper server can be reached; the current address then stays.
absl::Status InitLocalIp(bool flag, const LocalIpEnv& env = {});

}  // namespace vigil
