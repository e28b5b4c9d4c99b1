#pragma once
// Administrative routes answer only to root or to the user the agent runs as: on the
// loopback listener every local program shares the address 127.0.0.1, so the caller is
// told apart by the owner of its end of the connection in the kernel's socket table.
#include "http/router.h"
#include "procfs/host_root.h"

namespace vigil {

// Runs `handler` when the peer of the request's connection is a socket of root or of
// this process's effective user; otherwise answers 403 with the API's JSON error form.
// A peer that cannot be found is refused.
HttpHandler OwnerOnly(HttpHandler handler, HostRoot sockets);

}  // namespace vigil
