#pragma once
// The owner of a TCP socket, from the kernel's socket tables /proc/net/tcp and
// /proc/net/tcp6: for a connection between two programs on this host, which user holds
// the other end.
#include <sys/types.h>

#include <string>

#include <absl/status/statusor.h>

#include "procfs/host_root.h"

namespace vigil {

// One end of a TCP connection: a numeric IPv4 or IPv6 address and a port.
struct TcpEndpoint {
  std::string ip;
  int port = 0;
};

// The uid of the socket whose own end is `local` and whose peer is `remote`. An IPv4
// address also matches its IPv4-mapped IPv6 form and back: a program on an IPv6 socket
// may talk to one on an IPv4 socket. Only sockets that a process still holds count: the
// tables also list closed ones (TIME_WAIT, or orphaned while their last data drains) with
// inode 0, and some kernels show uid 0 for them, which must not pass for root. NotFound
// when no such socket is listed; an error when neither table can be read.
absl::StatusOr<uid_t> TcpSocketOwner(const HostRoot& root, const TcpEndpoint& local, const TcpEndpoint& remote);

}  // namespace vigil
