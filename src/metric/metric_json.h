#pragma once
// JSON forms of the sample records, shared by the spool, the push endpoints and plugin
// output, and the one-line text form of requests for log lines.
//
// Writing: keys in field order, zero values left out, numbers by the ECMAScript
// number-to-text rule, "<", ">" and "&" escaped as \u003c, \u003e, \u0026. A value that is
// NaN or infinite has no JSON form.
//
// Reading: keys match their field exactly or else without regard to letter case, unknown
// keys are ignored, null leaves the field as it is, "Timestamp" and "Frequency" take only
// integers. A type mismatch does not stop the reading: the rest is still decoded and the
// first mismatch in document order is reported.
#include <fmt/format.h>
#include <fmt/printf.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metric/metric_value.h"
#include "vigil3.pb.h"

namespace vigil {

using StringMetricValue = vigil3::TransferStringRequest::MetricValue;
using StringMetricPtr = std::unique_ptr<StringMetricValue>;
using StringMetricList = std::vector<StringMetricPtr>;

// ---- writing ----

// Appends the JSON object of `m`. Returns false, leaving `out` as it was, when the value
// is not a finite number.
bool AppendMetricValueJson(const MetricValue& m, std::string& out);
std::optional<std::string> MetricValueJson(const MetricValue& m);
void AppendStringMetricValueJson(const StringMetricValue& m, std::string& out);
std::string StringMetricValueJson(const StringMetricValue& m);
// Fails when any of its samples has a value that is not finite.
std::optional<std::string> TransferRequestJson(const vigil3::TransferRequest& r);

// The pieces, for other JSON writers that must follow the same rules.
void AppendJsonNumber(double v, std::string& out);  // v must be finite
void AppendJsonString(std::string_view s, std::string& out);

// ---- reading ----

enum class JsonErrorKind {
  kNone,
  kSyntax,     // not JSON, or more than one value where one is required
  kType,       // a JSON value of the wrong type for its field
  kTextValue,  // the first type mismatch is a JSON text given for the numeric "Value"
  kTooMany,    // an array with more elements than the caller takes
};

struct JsonStatus {
  JsonErrorKind kind = JsonErrorKind::kNone;
  std::string message;
  bool ok() const { return kind == JsonErrorKind::kNone; }
};

// Whether text after the first JSON value is an error (kWhole: only white space may
// follow) or is left unread (kFirstValue).
enum class JsonInput { kWhole, kFirstValue };

// One object. On a type error the fields that did match are filled.
JsonStatus ParseMetricValueJson(std::string_view text, MetricValue& out);
JsonStatus ParseStringMetricValueJson(std::string_view text, StringMetricValue& out);
// What a null element of an array becomes: an empty sample, or a null pointer that the
// caller skips (plugin output).
enum class JsonNullElement { kEmptySample, kNullPointer };

// An array of objects. A null element, or an element of the wrong type, still counts as
// one sample (empty, or null as asked), so after a type error `out` holds every element
// read. An array of more than `max_elements` elements stops the parse at the first one
// too many (kTooMany; `out` holds the ones before it).
JsonStatus ParseMetricValueListJson(std::string_view text, MetricList& out, JsonInput input = JsonInput::kWhole,
                                    JsonNullElement nulls = JsonNullElement::kEmptySample,
                                    size_t max_elements = SIZE_MAX);
JsonStatus ParseStringMetricValueListJson(std::string_view text, StringMetricList& out,
                                          JsonInput input = JsonInput::kWhole,
                                          JsonNullElement nulls = JsonNullElement::kEmptySample,
                                          size_t max_elements = SIZE_MAX);
// The body of the upload endpoint.
JsonStatus ParseTransferRequestJson(std::string_view text, vigil3::TransferRequest& out);

// ---- text form for log lines ----

// The one-line Protocol Buffers text form of a request with any "Token" field left out.
// It is rendered only when formatted, so a log call whose level is off pays nothing:
//   DEBUGF("[rpc][Update] request: %v", RequestText(req));
class RequestText {
 public:
  explicit RequestText(const google::protobuf::Message& m) : m_(&m) {}
  std::string str() const;

 private:
  const google::protobuf::Message* m_;
};

}  // namespace vigil

template <>
struct fmt::formatter<vigil::RequestText> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vigil::RequestText& t, Ctx& ctx) const {
    std::string s = t.str();
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};

// The log calls hand conversions other than %v and %s to printf-style formatting.
template <>
struct fmt::printf_formatter<vigil::RequestText> {
  template <class ParseCtx>
  constexpr auto parse(ParseCtx& ctx) {
    return ctx.begin();
  }
  template <class Ctx>
  auto format(const vigil::RequestText& t, Ctx& ctx) const {
    std::string s = t.str();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
