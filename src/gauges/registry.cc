#include "gauges/registry.h"

#include <prometheus/text_serializer.h>

namespace vigil {

prometheus::Registry& ProcessRegistry() {
  // Lives for the process: gauges may be set by tasks still running at exit.
  static auto* registry = new prometheus::Registry();
  return *registry;
}

std::string RenderText(const prometheus::Registry& registry) {
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

}  // namespace vigil
