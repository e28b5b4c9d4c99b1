#pragma once
// The route table of the local API.
#include "http/router.h"
#include "http/server.h"

namespace vigil {

// Installs the routes; `guard` wraps the administrative handlers (switches, reload,
// profiling). `limits` are the bounds the listener applies, shown by "/api/config".
void InstallRoutes(HttpRouter& router, const HttpHooks& hooks, const HttpLimits& limits,
                   const std::function<HttpHandler(HttpHandler)>& guard);

// The commit id this agent was built from.
const char* CommitId();

}  // namespace vigil
