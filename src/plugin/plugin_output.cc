#include "plugin/plugin_output.h"

#include <algorithm>

namespace vigil {
namespace {

template <class List>
void DropNulls(List& list) {
  list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
}

}  // namespace

JsonStatus ParseNumericOutput(std::string_view out, MetricList& samples, int64_t& elements) {
  JsonStatus st = ParseMetricValueListJson(out, samples, JsonInput::kWhole, JsonNullElement::kNullPointer);
  elements = st.kind == JsonErrorKind::kSyntax ? 0 : static_cast<int64_t>(samples.size());
  if (!st.ok()) {
    samples.clear();
    return st;
  }
  DropNulls(samples);
  return st;
}

JsonStatus ParseTextOutput(std::string_view out, StringMetricList& samples) {
  JsonStatus st = ParseStringMetricValueListJson(out, samples, JsonInput::kWhole, JsonNullElement::kNullPointer);
  if (!st.ok()) {
    samples.clear();
    return st;
  }
  DropNulls(samples);
  return st;
}

}  // namespace vigil
