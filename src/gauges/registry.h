#pragma once
// The process-wide metrics registry published by the local HTTP API.
#include <string>

#include <prometheus/registry.h>

namespace vigil {

// The one registry of the process.
prometheus::Registry& ProcessRegistry();

// The registry in the Prometheus text exposition format.
std::string RenderText(const prometheus::Registry& registry);
inline std::string RenderText() { return RenderText(ProcessRegistry()); }

}  // namespace vigil
