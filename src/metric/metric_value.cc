#include "metric/metric_value.h"

#include <google/protobuf/text_format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vigil {

double RoundOneDecimal(double v) {
  if (!std::isfinite(v)) return v;
  // Exact decimal rounding of the binary value (ties to even), read back: every
  // collected sample passes here, so no locale-aware printf/strtod.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  double out = v;
  if (ec == std::errc()) std::from_chars(buf, end, out);
  return out;
}

MetricPtr NewMetricValue(std::string_view metric, std::string_view type, const std::vector<std::string>& tags,
                         double value) {
  auto m = std::make_unique<MetricValue>();
  m->set_metric(std::string(metric));
  m->set_metrictype(std::string(type));
  std::string joined;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) joined.push_back(',');
    joined += tags[i];
  }
  m->set_tags(std::move(joined));
  m->set_value(RoundOneDecimal(value));
  return m;
}

std::string ShortText(const google::protobuf::Message& m) {
  // Printing is const, so one printer serves every thread; built once, it lives for the
  // process.
  static const google::protobuf::TextFormat::Printer* const printer = [] {
    auto* p = new google::protobuf::TextFormat::Printer;
    p->SetSingleLineMode(true);
    return p;
  }();
  std::string out;
  printer->PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace vigil
