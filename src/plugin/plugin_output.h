#pragma once
// A plugin's standard output as samples: one JSON array, white space around it allowed.
// Keys match field names without regard to letter case, unknown keys are ignored, null
// elements are skipped.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metric/metric_json.h"
#include "metric/metric_value.h"

namespace vigil {

// Report type 0: objects with the keys of a sample, "Value" a JSON number. `elements` is
// the number of array elements read, null ones included: 0 for output that is not JSON;
// an output refused only for a wrong value type still counts its elements. `samples`
// holds the non-null samples of an accepted output.
// More than `max_samples` elements is an error (kTooMany, `elements` 0): the parse stops
// there, so no more than that many samples are ever built.
JsonStatus ParseNumericOutput(std::string_view out, MetricList& samples, int64_t& elements,
                              size_t max_samples = SIZE_MAX);

// Report type 1: objects with the keys of a text-valued sample, "Value" a JSON text.
JsonStatus ParseTextOutput(std::string_view out, StringMetricList& samples, size_t max_samples = SIZE_MAX);

}  // namespace vigil
