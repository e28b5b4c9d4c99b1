#pragma once
// The route table of the local API.
#include <set>
#include <string>

#include "http/server.h"

namespace vigil {

// Installs the routes; `guard` wraps the handlers served only on the loopback listener.
// `limits` are the bounds the listener applies, shown by "/api/config".
void InstallRoutes(httplib::Server& server, const HttpHooks& hooks, const HttpLimits& limits,
                   const std::function<HttpHandler(HttpHandler)>& guard);

// Paths with a GET route, for the trailing-slash redirect.
const std::set<std::string>& GetRoutePaths();

// The commit id this agent was built from.
const char* CommitId();

}  // namespace vigil
