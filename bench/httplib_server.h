#pragma once
// The local API's routes on a cpp-httplib server (a worker thread per connection), the
// comparison the HTTP benchmark measures the agent's event listener against. The server
// gets the listener's limits and its 413 and 431 replies, so both do the same work for a
// request.
#include <httplib.h>

#include "http/limits.h"
#include "http/router.h"

namespace vigil::bench {

// Mounts `router` on `server` for every method; the router answers unknown paths itself.
void MountOnHttplib(httplib::Server& server, HttpRouter router, const HttpLimits& limits);

}  // namespace vigil::bench
