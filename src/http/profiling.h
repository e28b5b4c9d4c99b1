#pragma once
// Profiling routes: plain-text views of the agent's own process.
#include "http/server.h"

namespace vigil {

void InstallProfiling(httplib::Server& server, const std::function<HttpHandler(HttpHandler)>& guard);

}  // namespace vigil
