#pragma once
// A plain TCP connection to a loopback port, for tests and benchmarks that need to see
// exactly what goes over the wire.
#include <netinet/in.h>

namespace vigil::test_support {

// 127.0.0.1:port (0: any free port when bound).
sockaddr_in LoopbackAddress(int port);

// Connects to 127.0.0.1:port with TCP_NODELAY; reads give up after `recv_timeout_seconds`
// (0: never). Returns the socket, or -1 when the connection failed.
int ConnectLoopback(int port, int recv_timeout_seconds = 0);

}  // namespace vigil::test_support
