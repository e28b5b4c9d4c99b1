#pragma once
// Profiling routes: plain-text views of the agent's own process.
#include <functional>

#include "http/router.h"

namespace vigil {

void InstallProfiling(HttpRouter& router, const std::function<HttpHandler(HttpHandler)>& guard);

}  // namespace vigil
