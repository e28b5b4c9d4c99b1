/*
 * Parses a plugin's standard output into samples and leaves the caller either a list without null
 * pointers or, after an error, an empty one. Both parsers ask for null elements as null pointers
 * and drop them after a successful parse.
 */
#include "plugin/plugin_output.h"

#include <algorithm>

namespace vigil {
namespace {

template <class List>
void DropNulls(List& list) {
  list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
}

}  // namespace

JsonStatus ParseNumericOutput(std::string_view out, MetricList& samples, int64_t& elements, size_t max_samples) {
  JsonStatus st = ParseMetricValueListJson(out, samples, JsonInput::kWhole, JsonNullElement::kNullPointer, max_samples);
  const bool counted = st.kind != JsonErrorKind::kSyntax && st.kind != JsonErrorKind::kTooMany;
  // Counted before the list is cleared or its nulls are dropped: two samples and one null give 3
  // elements but 2 samples.
  elements = counted ? static_cast<int64_t>(samples.size()) : 0;
  if (!st.ok()) {
    samples.clear();
    return st;
  }
  DropNulls(samples);
  return st;
}

JsonStatus ParseTextOutput(std::string_view out, StringMetricList& samples, size_t max_samples) {
  JsonStatus st =
      ParseStringMetricValueListJson(out, samples, JsonInput::kWhole, JsonNullElement::kNullPointer, max_samples);
  if (!st.ok()) {
    samples.clear();
    return st;
  }
  DropNulls(samples);
  return st;
}

}  // namespace vigil
