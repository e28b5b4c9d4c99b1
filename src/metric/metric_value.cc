#include "metric/metric_value.h"

#include <google/protobuf/stubs/strutil.h>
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

namespace {

// The text printer's form of a sample, written directly: fields in number order, those
// at their default left out, strings C-escaped, doubles in their shortest exact form.
// Every collected sample is printed, and through reflection it costs three times as much.
void AppendField(std::string& out, const char* name, const std::string& v) {
  if (v.empty()) return;
  out += name;
  out += ": \"";
  google::protobuf::CEscapeAndAppend(v, &out);
  out += "\" ";
}

void AppendField(std::string& out, const char* name, int64_t v) {
  if (v == 0) return;
  out += name;
  out += ": ";
  out += std::to_string(v);
  out.push_back(' ');
}

void AppendSample(std::string& out, const MetricValue& m) {
  AppendField(out, "Metric", m.metric());
  AppendField(out, "Endpoint", m.endpoint());
  AppendField(out, "Tags", m.tags());
  const double v = m.value();
  // Present unless all bits are zero: -0 is printed.
  if (!(v == 0 && !std::signbit(v))) {
    out += "Value: ";
    out += google::protobuf::SimpleDtoa(v);
    out.push_back(' ');
  }
  AppendField(out, "Timestamp", m.timestamp());
  AppendField(out, "MetricType", m.metrictype());
  AppendField(out, "Frequency", m.frequency());
}

// A message without unknown fields hands out protobuf's one shared empty set, which the
// library creates on first use. Only its address is compared: reading the set itself would
// be a read of memory another collection thread may have created, synchronized only inside
// the (uninstrumented) protobuf library, which ThreadSanitizer cannot see.
bool NoUnknownFields(const MetricValue& m) {
  const google::protobuf::UnknownFieldSet& unknown = m.GetReflection()->GetUnknownFields(m);
  return &unknown == &google::protobuf::UnknownFieldSet::default_instance() || unknown.empty();
}

}  // namespace

std::string ShortText(const google::protobuf::Message& m) {
  std::string out;
  if (const auto* sample = dynamic_cast<const MetricValue*>(&m); sample && NoUnknownFields(*sample)) {
    AppendSample(out, *sample);
  } else {
    // Printing is const, so one printer serves every thread; built once, it lives for the
    // process.
    static const google::protobuf::TextFormat::Printer* const printer = [] {
      auto* p = new google::protobuf::TextFormat::Printer;
      p->SetSingleLineMode(true);
      return p;
    }();
    printer->PrintToString(m, &out);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace vigil
