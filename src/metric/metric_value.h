#pragma once
// The sample record that flows through the whole pipeline. It is the wire record itself,
// so a batch can be the request being filled and sending copies nothing.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vigil3.pb.h"

namespace vigil {

using MetricValue = vigil3::TransferRequest::MetricValue;
using MetricPtr = std::unique_ptr<MetricValue>;
using MetricList = std::vector<MetricPtr>;

// Rounds to one decimal place: the exact binary value is formatted with one digit after
// the point (ties to even) and read back. NaN and infinities pass unchanged.
double RoundOneDecimal(double v);

// A new sample with the tags joined by ","; endpoint, timestamp and frequency are left
// for the scheduler to fill.
MetricPtr NewMetricValue(std::string_view metric, std::string_view type, const std::vector<std::string>& tags,
                         double value);

// One-line text form for log lines.
std::string ShortText(const google::protobuf::Message& m);

}  // namespace vigil
