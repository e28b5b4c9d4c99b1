#pragma once
// The route table of the local API.
#include "http/router.h"
#include "http/server.h"

namespace vigil {

// The administrative routes (profiling, the transfer and ZooKeeper switches, reload), each
// wrapped by `guard`. The switches and the reload change `config` (without one they answer
// 503).
void InstallAdminRoutes(HttpRouter& router, const std::function<HttpHandler(HttpHandler)>& guard,
                        RuntimeConfig* config);
// What the administrative routes answer on a listener that does not serve them: 403 with
// a short JSON error.
HttpHandler RefusedOffLoopback();

// Installs the routes; `guard` wraps the administrative handlers (switches, reload,
// profiling). `limits` are the bounds the listener applies, shown by "/api/config".
void InstallRoutes(HttpRouter& router, const HttpHooks& hooks, const HttpLimits& limits,
                   const std::function<HttpHandler(HttpHandler)>& guard);

// The commit id this agent was built from.
const char* CommitId();

}  // namespace vigil
