/*
 * Cuts text into lines and fields and turns fields into numbers. The pieces are views into the
 * caller's text and are valid only as long as it is. The three public parsers share ParseNumber,
 * which builds a string only when an error message is wanted.
 */
#include "procfs/text.h"

#include <charconv>
#include <system_error>

namespace vigil {

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

void SplitFields(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0, n = s.size();
  // Each round skips white space, then takes one field: " a  bc " gives "a" and "bc", and blank
  // text leaves `out` empty.
  while (true) {
    while (i < n && IsSpace(s[i])) ++i;
    if (i == n) return;
    size_t start = i;
    while (i < n && !IsSpace(s[i])) ++i;
    out.push_back(s.substr(start, i - start));
  }
}

std::string_view FirstField(std::string_view s, std::string_view* rest) {
  size_t i = 0, n = s.size();
  while (i < n && IsSpace(s[i])) ++i;
  size_t start = i;
  while (i < n && !IsSpace(s[i])) ++i;
  // The rest keeps its leading white space: "cpu  1 2" gives "cpu" and "  1 2".
  if (rest) *rest = s.substr(i);
  return s.substr(start, i - start);
}

bool LineReader::Next(std::string_view& line) {
  if (rest_.empty()) return false;
  // Empty lines are returned too, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
  size_t nl = rest_.find('\n');
  if (nl == std::string_view::npos) {
    line = rest_;
    rest_ = {};
  } else {
    line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
  }
  return true;
}

namespace {

template <class T>
bool ParseNumber(std::string_view s, T& v, std::string* err, const char* fn) {
  const char* b = s.data();
  const char* e = b + s.size();
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<T>) {
    // A leading "+" is a valid float; from_chars does not take it.
    if (b != e && *b == '+') ++b;
    r = std::from_chars(b, e, v);
  } else {
    r = std::from_chars(b, e, v);
  }
  // The number must use up the whole field, so "12kB" fails. By then `v` may already hold 12, so
  // it means nothing after a false return.
  if (!s.empty() && r.ec == std::errc() && r.ptr == e) return true;
  if (err) {
    const char* why = r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    *err = std::string(fn) + ": parsing \"" + std::string(s) + "\": " + why;
  }
  return false;
}

}  // namespace

bool ParseUint64(std::string_view s, uint64_t& v, std::string* err) {
  return ParseNumber(s, v, err, "strconv.ParseUint");
}
bool ParseInt64(std::string_view s, int64_t& v, std::string* err) {
  // from_chars takes no leading "+"; the kernel never writes one, but be lenient.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') {
    if (ParseNumber(s.substr(1), v, nullptr, "")) return true;
  }
  // Also reached when the text after a "+" did not parse, so that the message quotes the field
  // with its sign.
  return ParseNumber(s, v, err, "strconv.ParseInt");
}
bool ParseFloat64(std::string_view s, double& v, std::string* err) {
  return ParseNumber(s, v, err, "strconv.ParseFloat");
}

}  // namespace vigil
