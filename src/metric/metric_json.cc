/*
 * Turns metric samples and transfer requests into compact JSON and reads such JSON back into
 * protobuf messages. Writing appends to one string, member by member, leaving out zero values and
 * refusing numbers that JSON cannot hold. Reading clears the target, then runs a Decoder over the
 * text: the parser's events find a field by record type and key, and a small stack of frames says
 * which message or list the next value belongs to. A type mismatch is remembered while reading
 * goes on; a syntax error ends it. The last part gives requests a text form without their token.
 */
#include "metric/metric_json.h"

#include <google/protobuf/descriptor.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vigil {

// ---------------------------------------------------------------- writing

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Only the low 16 bits of cp are written, so a code point above U+FFFF would need a surrogate
// pair. The callers here do not need one: they pass bytes below 0x80 and U+2028 or U+2029.
void AppendU4(std::string& out, unsigned cp) {
  char b[6] = {'\\', 'u', kHex[(cp >> 12) & 0xf], kHex[(cp >> 8) & 0xf], kHex[(cp >> 4) & 0xf], kHex[cp & 0xf]};
  out.append(b, 6);
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Len(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // cont checks the bound itself, so a sequence cut off by the end of s counts as malformed and
  // nothing past the end is read.
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xc0) == 0x80; };
  unsigned char c = at(i);
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII. A stray
  // continuation byte matches none of the ranges and reaches the final return 0.
  if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (i + 1 >= s.size()) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xe0 && c1 < 0xa0) return 0;  // overlong
    if (c == 0xed && c1 > 0x9f) return 0;  // surrogate
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (i + 1 >= s.size()) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xf0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xf4 && c1 > 0x8f) return 0;  // above U+10FFFF
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

template <class I>
void AppendInt(I v, std::string& out) {
  // The longest 64-bit value, the minimum of int64_t, takes 20 characters, so to_chars has room
  // enough.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// quoted_key already carries its quotes and colon and is copied without escaping. The members of
// one object share first, so the comma depends on what was really written: a left-out first member
// leaves no stray comma behind.
void AppendKey(std::string& out, bool& first, std::string_view quoted_key) {
  if (!first) out.push_back(',');
  first = false;
  out.append(quoted_key);
}

}  // namespace

void AppendJsonString(std::string_view s, std::string& out) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          AppendU4(out, c);  // other control characters and < > &
      }
      start = ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      // Not UTF-8: the byte becomes U+FFFD so the output stays valid JSON.
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out.append(s.data() + start, i - start);
      // The two characters differ only in the last bit of their third byte, 0xa8 or 0xa9, so that
      // bit picks 0x2028 or 0x2029.
      AppendU4(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      start = i += 3;
      continue;
    }
    // Other well-formed sequences stay in the pending run and are copied unescaped.
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// v must be finite, which AppendMetricValueJson checks first: the steps below look for an exponent
// that the text of an infinity or NaN does not have. The number is taken apart into digits and
// exponent and put together again. 123.45 is printed as 1.2345e+02, which gives digits 12345, k =
// 5 and n = 3.
void AppendJsonNumber(double v, std::string& out) {
  // Negative zero compares equal to 0 too and loses its sign here.
  if (v == 0) {
    out.push_back('0');
    return;
  }
  // The shortest digits that read back to v, then placed as ECMAScript's Number
  // toString does: plain from 1e-6 up to 1e21, exponent form outside.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  const char* e = std::find(p, static_cast<const char*>(r.ptr), 'e');
  char digits[20];
  int k = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[k++] = *q;
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so the plus of e+02 has to be stepped over.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, r.ptr, exp10);
  const int n = exp10 + 1;  // position of the decimal point relative to the digits
  // No digit falls behind the decimal point: 1500 has digits 15 and n = 4, so two zeros are filled
  // in. 1e20 has n = 21 and is still written out, while 1e21 has n = 22 and goes to the exponent
  // form.
  if (k <= n && n <= 21) {
    out.append(digits, k);
    out.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, n);
    out.push_back('.');
    out.append(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    // 0.000001 has exp10 = -6 and n = -5, so five zeros go between the point and the 1. 1e-7 has n
    // = -6 and takes the exponent form.
    out.append("0.");
    out.append(-n, '0');
    out.append(digits, k);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, k - 1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    // n - 1 is the decimal exponent again, written as a magnitude after its sign and without
    // padding: 1.5e-07 from to_chars ends up as 1.5e-7.
    AppendInt(n - 1 >= 0 ? n - 1 : 1 - n, out);
  }
}

namespace {

// Members equal to their zero value are left out, as the servers expect.
void AppendTextMember(std::string& out, bool& first, std::string_view quoted_key, const std::string& v) {
  if (v.empty()) return;
  AppendKey(out, first, quoted_key);
  AppendJsonString(v, out);
}

void AppendIntMember(std::string& out, bool& first, std::string_view quoted_key, int64_t v) {
  // A reader cannot tell a zero from a member that was never set; the parsers below clear their
  // target first, so both read back as 0.
  if (v == 0) return;
  AppendKey(out, first, quoted_key);
  AppendInt(v, out);
}

}  // namespace

// Returns false with out untouched when the value is NaN or infinite, for which JSON has no
// notation. A sample with metric a, value 1 and timestamp 5, the rest unset, gives
// {"Metric":"a","Value":1,"Timestamp":5}.
bool AppendMetricValueJson(const MetricValue& m, std::string& out) {
  if (!std::isfinite(m.value())) return false;
  // Room for the usual case up front, growing geometrically when many samples share `out`.
  size_t need = out.size() + 96 + m.metric().size() + m.endpoint().size() + m.tags().size() + m.metrictype().size();
  // Reserving just need for each sample could reallocate on every call; at least doubling keeps
  // the total copying linear in the output size. need is an estimate, and append still grows the
  // string when escapes make the text longer.
  if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
  out.push_back('{');
  bool first = true;
  AppendTextMember(out, first, "\"Metric\":", m.metric());
  AppendTextMember(out, first, "\"Endpoint\":", m.endpoint());
  AppendTextMember(out, first, "\"Tags\":", m.tags());
  if (m.value() != 0) {
    AppendKey(out, first, "\"Value\":");
    AppendJsonNumber(m.value(), out);
  }
  AppendIntMember(out, first, "\"Timestamp\":", m.timestamp());
  AppendTextMember(out, first, "\"MetricType\":", m.metrictype());
  AppendIntMember(out, first, "\"Frequency\":", m.frequency());
  out.push_back('}');
  return true;
}

std::optional<std::string> MetricValueJson(const MetricValue& m) {
  std::string out;
  if (!AppendMetricValueJson(m, out)) return std::nullopt;
  return out;
}

// Has no failure case, unlike AppendMetricValueJson: the value is text, and AppendJsonString finds
// a form for every byte.
void AppendStringMetricValueJson(const StringMetricValue& m, std::string& out) {
  out.push_back('{');
  bool first = true;
  AppendTextMember(out, first, "\"Metric\":", m.metric());
  AppendTextMember(out, first, "\"Endpoint\":", m.endpoint());
  AppendTextMember(out, first, "\"Tags\":", m.tags());
  AppendTextMember(out, first, "\"Value\":", m.value());
  AppendIntMember(out, first, "\"Timestamp\":", m.timestamp());
  out.push_back('}');
}

std::string StringMetricValueJson(const StringMetricValue& m) {
  std::string out;
  AppendStringMetricValueJson(m, out);
  return out;
}

// One sample with a NaN or infinite value makes the whole result nullopt, and the part built so
// far is dropped. An empty sample list leaves the MetricValues key out instead of writing an empty
// array.
std::optional<std::string> TransferRequestJson(const vigil3::TransferRequest& r) {
  std::string out;
  out.push_back('{');
  bool first = true;
  AppendTextMember(out, first, "\"SessionId\":", r.sessionid());
  AppendTextMember(out, first, "\"Ip\":", r.ip());
  if (r.metricvalues_size() > 0) {
    AppendKey(out, first, "\"MetricValues\":");
    out.push_back('[');
    for (int i = 0; i < r.metricvalues_size(); ++i) {
      if (i) out.push_back(',');
      if (!AppendMetricValueJson(r.metricvalues(i), out)) return std::nullopt;
    }
    out.push_back(']');
  }
  AppendTextMember(out, first, "\"Token\":", r.token());
  out.push_back('}');
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

using Json = nlohmann::json;

// A field is identified by Rec and F together, because records share keys such as Value whose type
// is not the same in each.
enum class Rec : uint8_t { kMetric, kStringMetric, kRequest };
enum class F : uint8_t {
  kNone,
  kMetric,
  kEndpoint,
  kTags,
  kValue,
  kTimestamp,
  kMetricType,
  kFrequency,
  kSessionId,
  kIp,
  kMetricValues,
  kToken,
};

struct KeyName {
  std::string_view name;
  F field;
};

// The setters in Decoder switch on the same F values, so a new key also needs a FieldName entry,
// the right FieldKind and a setter case. A text field without a setter case is read and dropped
// with no error.
constexpr KeyName kMetricKeys[] = {
    {"Metric", F::kMetric},       {"Endpoint", F::kEndpoint},     {"Tags", F::kTags},          {"Value", F::kValue},
    {"Timestamp", F::kTimestamp}, {"MetricType", F::kMetricType}, {"Frequency", F::kFrequency}};
constexpr KeyName kStringMetricKeys[] = {{"Metric", F::kMetric},
                                         {"Endpoint", F::kEndpoint},
                                         {"Tags", F::kTags},
                                         {"Value", F::kValue},
                                         {"Timestamp", F::kTimestamp}};
constexpr KeyName kRequestKeys[] = {
    {"SessionId", F::kSessionId}, {"Ip", F::kIp}, {"MetricValues", F::kMetricValues}, {"Token", F::kToken}};

std::string_view RecName(Rec r) {
  switch (r) {
    case Rec::kMetric:
      return "TransferRequest.MetricValue";
    case Rec::kStringMetric:
      return "TransferStringRequest.MetricValue";
    case Rec::kRequest:
      return "TransferRequest";
  }
  return "";
}

std::string_view FieldName(F f) {
  switch (f) {
    case F::kMetric:
      return "Metric";
    case F::kEndpoint:
      return "Endpoint";
    case F::kTags:
      return "Tags";
    case F::kValue:
      return "Value";
    case F::kTimestamp:
      return "Timestamp";
    case F::kMetricType:
      return "MetricType";
    case F::kFrequency:
      return "Frequency";
    case F::kSessionId:
      return "SessionId";
    case F::kIp:
      return "Ip";
    case F::kMetricValues:
      return "MetricValues";
    case F::kToken:
      return "Token";
    case F::kNone:
      break;
  }
  return "";
}

enum class Kind : uint8_t { kString, kDouble, kInt64, kMetricArray };

// Value is the one field whose type depends on the record: a double in a metric sample, text in a
// string sample. The default covers the remaining text fields, so a new numeric field must get its
// own case.
Kind FieldKind(Rec r, F f) {
  switch (f) {
    case F::kValue:
      return r == Rec::kMetric ? Kind::kDouble : Kind::kString;
    case F::kTimestamp:
    case F::kFrequency:
      return Kind::kInt64;
    case F::kMetricValues:
      return Kind::kMetricArray;
    default:
      return Kind::kString;
  }
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kDouble:
      return "double";
    case Kind::kInt64:
      return "int64";
    case Kind::kMetricArray:
      return "[]TransferRequest.MetricValue";
  }
  return "";
}

// Letter-case-blind equality; besides ASCII, the Kelvin sign folds to k and the long s
// to s, as in Unicode simple case folding.
bool EqualFold(std::string_view key, std::string_view name) {
  // The two positions advance separately because a folded character takes two or three bytes of
  // the key but one letter of the name: the three-byte Kelvin sign matches the k of Token. Both
  // must reach their ends, so a key that is merely a prefix of a name does not match.
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    char n = static_cast<char>(name[j] | 0x20);  // names are ASCII letters
    if (c < 0x80) {
      if (static_cast<char>(c | 0x20) != n || !((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return false;
      ++i;
    } else if (n == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
    } else if (n == 's' && key.substr(i, 2) == "\xc5\xbf") {
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == name.size();
}

template <size_t N>
F Lookup(std::string_view key, const KeyName (&keys)[N]) {
  // The table is walked twice so that an exact match anywhere in it wins over a case-blind one.
  // The key timestamp finds Timestamp in the second pass.
  for (const auto& k : keys)
    if (k.name == key) return k.field;
  for (const auto& k : keys)
    if (EqualFold(key, k.name)) return k.field;
  return F::kNone;
}

F FindField(Rec r, std::string_view key) {
  switch (r) {
    case Rec::kMetric:
      return Lookup(key, kMetricKeys);
    case Rec::kStringMetric:
      return Lookup(key, kStringMetricKeys);
    case Rec::kRequest:
      return Lookup(key, kRequestKeys);
  }
  return F::kNone;
}

// Where the elements of an array go.
enum class ListTarget : uint8_t { kMetricList, kStringList, kRepeated };

// Streams the parser's events straight into the records: no document tree is built.
class Decoder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The top-level value is one record.
  Decoder(Rec rec, google::protobuf::Message* msg) { root_ = Frame{FrameKind::kObject, rec, msg, {}, F::kNone}; }
  // The top-level value is an array of records.
  Decoder(Rec rec, ListTarget target, void* list, JsonNullElement nulls = JsonNullElement::kEmptySample,
          size_t max_elements = SIZE_MAX)
      : nulls_(nulls), max_elements_(max_elements) {
    // The void pointer is cast back according to target, so the two must agree: kMetricList goes
    // with a MetricList, kStringList with a StringMetricList.
    root_ = Frame{FrameKind::kList, rec, nullptr, {target, list}, F::kNone};
  }

  // A Decoder is good for one run: the status is moved out at the end, and the stack and counters
  // are not reset. With kWhole, anything but whitespace after the value is a syntax error;
  // otherwise the parser stops behind the first value.
  JsonStatus Run(std::string_view text, JsonInput input) {
    bool ok;
    try {
      ok = Json::sax_parse(text.begin(), text.end(), this, nlohmann::detail::input_format_t::json,
                           input == JsonInput::kWhole);
    } catch (const TooMany&) {
      // A fresh status replaces a type error met earlier. The elements made before the limit stay
      // in the target list.
      JsonStatus st;
      st.kind = JsonErrorKind::kTooMany;
      st.message = "more than " + std::to_string(max_elements_) + " elements";
      return st;
    }
    if (!ok) {
      // Invalid JSON outweighs a type error met before it.
      status_.kind = JsonErrorKind::kSyntax;
      status_.message = std::move(syntax_);
    }
    return std::move(status_);
  }

  // ---- parser events ----
  bool null() {
    if (skip_) return true;
    if (Frame* f = ElementSlot()) {
      // With kNullPointer a null keeps its place as an empty pointer, so users of such a list must
      // test each entry. Elements of a request's repeated field cannot be null and become empty
      // samples whatever nulls_ says.
      if (nulls_ == JsonNullElement::kNullPointer && f->list.target == ListTarget::kMetricList) {
        CountElement();
        static_cast<MetricList*>(f->list.list)->push_back(nullptr);
      } else if (nulls_ == JsonNullElement::kNullPointer && f->list.target == ListTarget::kStringList) {
        CountElement();
        static_cast<StringMetricList*>(f->list.list)->push_back(nullptr);
      } else {
        NewElement(*f);
      }
    }
    // A null field or top-level value leaves the target as it is.
    Consumed();
    return true;
  }
  bool boolean(bool) {
    if (skip_) return true;
    Mismatch("bool");
    return true;
  }
  // The parser sends negative integers here and the others to number_unsigned, so a change to
  // integer handling usually has to be made in both.
  bool number_integer(number_integer_t v) {
    if (skip_) return true;
    Slot s = Current();
    if (s.scalar) {
      if (s.kind == Kind::kDouble) {
        SetDouble(s, static_cast<double>(v));
      } else if (s.kind == Kind::kInt64) {
        SetInt(s, v);
      } else {
        Mismatch(fmt::format("number {}", v));
        return true;
      }
      Consumed();
      return true;
    }
    Mismatch(fmt::format("number {}", v));
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    if (skip_) return true;
    Slot s = Current();
    if (s.scalar && s.kind == Kind::kDouble) {
      SetDouble(s, static_cast<double>(v));
      Consumed();
      return true;
    }
    // The bound keeps the cast from wrapping: 9223372036854775807 is stored, while
    // 9223372036854775808 is reported as a mismatch.
    if (s.scalar && s.kind == Kind::kInt64 && v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      SetInt(s, static_cast<int64_t>(v));
      Consumed();
      return true;
    }
    Mismatch(fmt::format("number {}", v));
    return true;
  }
  // Integers too large for 64 bits arrive here as well; a double field takes them rounded, an
  // integer field reports them by their literal text.
  bool number_float(number_float_t v, const string_t& literal) {
    if (skip_) return true;
    Slot s = Current();
    if (s.scalar && s.kind == Kind::kDouble) {
      SetDouble(s, v);
      Consumed();
      return true;
    }
    // Integer fields take no fraction and no exponent.
    Mismatch("number " + literal);
    return true;
  }
  bool string(string_t& v) {
    if (skip_) return true;
    Slot s = Current();
    if (s.scalar && s.kind == Kind::kString) {
      // The parser passes its string by non-const reference, so the text can be moved into the
      // message without a copy.
      SetString(s, std::move(v));
      Consumed();
      return true;
    }
    Mismatch("string");
    return true;
  }
  bool binary(binary_t&) { return true; }  // not produced by the JSON parser

  bool start_object(std::size_t) {
    if (skip_) {
      // Inside a skipped value only the depth matters. When an unknown key holds {"a":[1]}, skip_
      // goes 1, 2, 1, 0, and the event that brings it back to 0 calls Consumed for the value as a
      // whole.
      ++skip_;
      return true;
    }
    if (stack_.empty() && !root_done_ && root_.kind == FrameKind::kObject) {
      stack_.push_back(root_);
      return true;
    }
    if (Frame* f = ElementSlot()) {
      google::protobuf::Message* m = NewElement(*f);
      stack_.push_back(Frame{FrameKind::kObject, f->rec, m, {}, F::kNone});
      return true;
    }
    Mismatch("object");
    skip_ = 1;
    return true;
  }
  bool key(string_t& k) {
    if (skip_) return true;
    // The stack is not empty here: with skip_ at 0, a key can only belong to an object that
    // start_object pushed.
    Frame& f = stack_.back();
    f.field = FindField(f.rec, k);
    if (f.field == F::kNone) ignore_next_ = true;
    return true;
  }
  bool end_object() {
    if (skip_) {
      --skip_;
      if (!skip_) Consumed();
      return true;
    }
    // The pop comes first so that Consumed acts on the enclosing frame, or marks the root as done
    // when no frame is left.
    stack_.pop_back();
    Consumed();
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_) {
      ++skip_;
      return true;
    }
    if (stack_.empty() && !root_done_ && root_.kind == FrameKind::kList) {
      stack_.push_back(root_);
      return true;
    }
    if (!stack_.empty() && !ignore_next_) {
      Frame& f = stack_.back();
      if (f.kind == FrameKind::kObject && f.field == F::kMetricValues) {
        auto* req = static_cast<vigil3::TransferRequest*>(f.msg);
        f.field = F::kNone;
        // Samples are appended straight to the request's own field, so a second MetricValues key
        // in the same object adds to the samples of the first.
        stack_.push_back(Frame{
            FrameKind::kList, Rec::kMetric, nullptr, {ListTarget::kRepeated, req->mutable_metricvalues()}, F::kNone});
        return true;
      }
    }
    Mismatch("array");
    skip_ = 1;
    return true;
  }
  bool end_array() {
    if (skip_) {
      --skip_;
      if (!skip_) Consumed();
      return true;
    }
    stack_.pop_back();
    Consumed();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
    if (!what.empty() && what.front() == '[') {
      size_t p = what.find("] ");
      if (p != std::string_view::npos) what.remove_prefix(p + 2);
    }
    // Kept apart from status_, which may already hold a type error; Run puts it in place.
    // Returning false makes the parser stop.
    syntax_ = std::string(what);
    return false;
  }

 private:
  enum class FrameKind : uint8_t { kObject, kList };
  struct List {
    ListTarget target;
    void* list;
  };
  // In an object frame msg is the record being filled and list is unused. In a list frame msg is
  // null and rec is the type of the elements. Frames own nothing: their pointers lead into the
  // caller's output, which must outlive the run.
  struct Frame {
    FrameKind kind;
    Rec rec;
    google::protobuf::Message* msg;
    List list;
    F field;  // objects: the field of the key just read
  };
  // What the next scalar value is for.
  struct Slot {
    bool scalar = false;  // a known scalar field awaits the value
    Kind kind = Kind::kString;
    Rec rec = Rec::kMetric;
    F field = F::kNone;
    google::protobuf::Message* msg = nullptr;
  };

  // scalar stays false at the top level, directly inside a list, under an unknown key and for
  // MetricValues. The scalar events then go to Mismatch, which sorts out these cases.
  Slot Current() const {
    Slot s;
    if (stack_.empty() || ignore_next_) return s;
    const Frame& f = stack_.back();
    if (f.kind != FrameKind::kObject || f.field == F::kNone) return s;
    s.kind = FieldKind(f.rec, f.field);
    s.scalar = s.kind != Kind::kMetricArray;
    s.rec = f.rec;
    s.field = f.field;
    s.msg = f.msg;
    return s;
  }

  // The array frame whose next element is about to be read, if that is where we are.
  Frame* ElementSlot() {
    if (stack_.empty() || ignore_next_) return nullptr;
    Frame& f = stack_.back();
    return f.kind == FrameKind::kList ? &f : nullptr;
  }

  // Thrown out of the parser at the first element past max_elements_.
  struct TooMany {};
  void CountElement() {
    // The count is checked before the element is made: with max_elements_ at 2, the third element
    // throws and the list keeps two.
    if (++elements_ > max_elements_) throw TooMany{};
  }

  // The returned pointer stays valid while later elements are added, since the lists hold pointers
  // to separately allocated records. start_object relies on this when it stores the pointer in a
  // frame.
  google::protobuf::Message* NewElement(Frame& f) {
    CountElement();
    switch (f.list.target) {
      case ListTarget::kMetricList: {
        auto* l = static_cast<MetricList*>(f.list.list);
        l->push_back(std::make_unique<MetricValue>());
        return l->back().get();
      }
      case ListTarget::kStringList: {
        auto* l = static_cast<StringMetricList*>(f.list.list);
        l->push_back(std::make_unique<StringMetricValue>());
        return l->back().get();
      }
      case ListTarget::kRepeated:
        return static_cast<google::protobuf::RepeatedPtrField<MetricValue>*>(f.list.list)->Add();
    }
    return nullptr;
  }

  // A value has been taken (or skipped) for the current key.
  void Consumed() {
    // Without this reset, the value of the next key would be passed over too.
    ignore_next_ = false;
    if (stack_.empty()) {
      root_done_ = true;
      return;
    }
    Frame& f = stack_.back();
    if (f.kind == FrameKind::kObject) f.field = F::kNone;
  }

  // A value of the wrong type (or one for an unknown key, which is simply passed over).
  // Records the first mismatch and goes on with the rest of the document.
  void Mismatch(std::string_view what) {
    // This test comes first so that a value under an unknown key is not reported as an error.
    if (ignore_next_) {
      Consumed();
      return;
    }
    if (status_.kind == JsonErrorKind::kNone) {
      if (!stack_.empty() && stack_.back().kind == FrameKind::kObject && stack_.back().field != F::kNone) {
        const Frame& f = stack_.back();
        Kind k = FieldKind(f.rec, f.field);
        // The argument what is more than message text: string selects kTextValue here, and object
        // and array below leave Consumed to the matching end event. Rewording it at a call site
        // changes what happens.
        status_.kind = (f.rec == Rec::kMetric && f.field == F::kValue && what == "string") ? JsonErrorKind::kTextValue
                                                                                           : JsonErrorKind::kType;
        // For {"Metric":5} this gives: cannot unmarshal number 5 into field
        // TransferRequest.MetricValue.Metric of type string.
        status_.message = fmt::format("cannot unmarshal {} into field {}.{} of type {}", what, RecName(f.rec),
                                      FieldName(f.field), KindName(k));
      } else {
        Rec r = stack_.empty() ? root_.rec : stack_.back().rec;
        bool list = stack_.empty() ? root_.kind == FrameKind::kList : false;
        status_.kind = JsonErrorKind::kType;
        status_.message =
            fmt::format("cannot unmarshal {} into value of type {}{}", what, list ? "[]" : "", RecName(r));
      }
    }
    // A wrong element still takes its place in the list.
    if (Frame* f = ElementSlot()) NewElement(*f);
    // Structured values are skipped by the caller; scalars are done here.
    if (what != "object" && what != "array") Consumed();
  }

  // The caller has already checked the kind, so only text fields get here. The cast of msg follows
  // rec unchecked, which is why a frame's rec must name the real type of its message.
  static void SetString(const Slot& s, std::string&& v) {
    if (s.rec == Rec::kRequest) {
      auto* r = static_cast<vigil3::TransferRequest*>(s.msg);
      switch (s.field) {
        case F::kSessionId:
          r->set_sessionid(std::move(v));
          break;
        case F::kIp:
          r->set_ip(std::move(v));
          break;
        case F::kToken:
          r->set_token(std::move(v));
          break;
        default:
          break;
      }
      return;
    }
    if (s.rec == Rec::kStringMetric) {
      auto* m = static_cast<StringMetricValue*>(s.msg);
      switch (s.field) {
        case F::kMetric:
          m->set_metric(std::move(v));
          break;
        case F::kEndpoint:
          m->set_endpoint(std::move(v));
          break;
        case F::kTags:
          m->set_tags(std::move(v));
          break;
        case F::kValue:
          m->set_value(std::move(v));
          break;
        default:
          break;
      }
      return;
    }
    auto* m = static_cast<MetricValue*>(s.msg);
    switch (s.field) {
      case F::kMetric:
        m->set_metric(std::move(v));
        break;
      case F::kEndpoint:
        m->set_endpoint(std::move(v));
        break;
      case F::kTags:
        m->set_tags(std::move(v));
        break;
      case F::kMetricType:
        m->set_metrictype(std::move(v));
        break;
      default:
        break;
    }
  }

  // Value of a metric sample is the one field of kind double, so the cast needs no look at rec.
  static void SetDouble(const Slot& s, double v) { static_cast<MetricValue*>(s.msg)->set_value(v); }

  static void SetInt(const Slot& s, int64_t v) {
    // Timestamp is the only integer of a string sample, and a request has none, so the rest of the
    // function deals with metric samples alone.
    if (s.rec == Rec::kStringMetric) {
      static_cast<StringMetricValue*>(s.msg)->set_timestamp(v);
      return;
    }
    auto* m = static_cast<MetricValue*>(s.msg);
    if (s.field == F::kTimestamp) {
      m->set_timestamp(v);
    } else {
      m->set_frequency(v);
    }
  }

  // Records nest at most three deep (request, list, sample); anything deeper is skipped.
  class Stack {
   public:
    bool empty() const { return n_ == 0; }
    Frame& back() { return f_[n_ - 1]; }
    const Frame& back() const { return f_[n_ - 1]; }
    // There is no bound check. The deepest chain is request object, its list and a sample, and
    // samples have no nested fields, so a fourth push does not occur. A new nested field needs a
    // larger f_.
    void push_back(const Frame& f) { f_[n_++] = f; }
    void pop_back() { --n_; }

   private:
    Frame f_[3];
    int n_ = 0;
  };

  Frame root_{};
  bool root_done_ = false;
  JsonNullElement nulls_ = JsonNullElement::kEmptySample;
  size_t max_elements_ = SIZE_MAX;
  size_t elements_ = 0;  // elements of arrays made so far
  Stack stack_;
  int skip_ = 0;              // depth inside a value being passed over
  bool ignore_next_ = false;  // the key just read matches no field
  JsonStatus status_;
  std::string syntax_;
};

}  // namespace

// Fields read before an error stay set in out, so look at the status before using it.
JsonStatus ParseMetricValueJson(std::string_view text, MetricValue& out) {
  out.Clear();
  return Decoder(Rec::kMetric, &out).Run(text, JsonInput::kWhole);
}

JsonStatus ParseStringMetricValueJson(std::string_view text, StringMetricValue& out) {
  out.Clear();
  return Decoder(Rec::kStringMetric, &out).Run(text, JsonInput::kWhole);
}

// After a type error the list still has an element for each wrong entry, so positions match those
// in the text. After a syntax error or kTooMany it holds what was made up to that point.
JsonStatus ParseMetricValueListJson(std::string_view text, MetricList& out, JsonInput input, JsonNullElement nulls,
                                    size_t max_elements) {
  out.clear();
  return Decoder(Rec::kMetric, ListTarget::kMetricList, &out, nulls, max_elements).Run(text, input);
}

JsonStatus ParseStringMetricValueListJson(std::string_view text, StringMetricList& out, JsonInput input,
                                          JsonNullElement nulls, size_t max_elements) {
  out.clear();
  return Decoder(Rec::kStringMetric, ListTarget::kStringList, &out, nulls, max_elements).Run(text, input);
}

// Decoder keeps its defaults here: the number of samples is not limited, and a null in
// MetricValues becomes an empty sample.
JsonStatus ParseTransferRequestJson(std::string_view text, vigil3::TransferRequest& out) {
  out.Clear();
  return Decoder(Rec::kRequest, &out).Run(text, JsonInput::kWhole);
}

// ---------------------------------------------------------------- text form

std::string RequestText::str() const {
  const google::protobuf::FieldDescriptor* token = m_->GetDescriptor()->FindFieldByName("Token");
  // A message without a singular Token field, or with the field unset, is printed as it is, which
  // saves the copy.
  if (!token || token->is_repeated() || !m_->GetReflection()->HasField(*m_, token)) return ShortText(*m_);
  // The field is cleared on a copy so that the request itself keeps its token. New gives an empty
  // message of the same concrete type, as CopyFrom requires.
  std::unique_ptr<google::protobuf::Message> copy(m_->New());
  copy->CopyFrom(*m_);
  copy->GetReflection()->ClearField(copy.get(), token);
  return ShortText(*copy);
}

}  // namespace vigil
